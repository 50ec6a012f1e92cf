/*
 * Parses a request's head into its method, address, protocol and the few headers it keeps, and
 * reads and decodes the body. Text and stream inputs deliver bytes through the same calls;
 * nextToken() cuts them into words and line ends, which the constructor takes in the order the
 * grammar wants, throwing where one does not fit. The constructor stops right behind the empty
 * line, so readBody() has to follow on the same input, and it relies on the length found in the
 * headers. decodeForm() works on the finished body text and needs no request.
 */
#include "web/HTTPRequest.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/Exception.h"
#include "base/Values.h"
#include "core/Log.h"

int TextInput::read() {
  if (pos_ >= text_.size()) return -1;
  // The cast keeps bytes of 128 and more positive, so that none is mistaken for the -1 that marks
  // the end.
  return static_cast<unsigned char>(text_[pos_++]);
}

int TextInput::readBytes(char* bytes, int len) {
  if (pos_ >= text_.size() || len <= 0) return 0;
  size_t n = std::min(static_cast<size_t>(len), text_.size() - pos_);
  text_.copy(bytes, n, pos_);
  pos_ += n;
  return static_cast<int>(n);
}

// The wait is the time left until deadline_, not a new span for each byte, so a slow sender gains
// nothing by sending single bytes. After one timeout the input stays ended, even if more bytes
// arrive.
bool StreamInput::waitForByte() {
  if (timedOut_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
  if (!in_.available(static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX)))) {
    timedOut_ = true;
    return false;
  }
  return true;
}

int StreamInput::read() {
  if (!waitForByte()) return -1;
  // The mark keeps the byte for unread(); a limit of one byte never grows the buffer.
  in_.mark(1);
  return in_.read();
}

int StreamInput::readBytes(char* bytes, int len) {
  if (len <= 0 || !waitForByte()) return 0;
  // A negative result becomes 0, which readBody() takes as the end of the data.
  return std::max(in_.read(bytes, len), 0);
}

namespace {

// Only a word carries text; is() checks the kind as well, so a line end or the end of input never
// matches.
struct Token {
  enum Kind { kWord, kEndOfLine, kEndOfInput };
  Kind kind = kEndOfInput;
  std::string text;
  bool afterBlank = false;  // white space came between this word and the one before

  bool is(std::string_view word) const { return kind == kWord && text == word; }
};

// Splits at control characters and blanks, and makes ":" and "," words of their own. "Host: a:80"
// gives "Host", ":", "a", ":", "80", with afterBlank set only on "a"; that flag lets the
// constructor join the host and port again. CR, LF and CR LF each count as one line end.
Token nextToken(RequestInput& in) {
  Token token;
  for (;;) {
    int c = in.read();
    if (c < 0) return token;
    if (c == '\r') {
      int next = in.read();
      // After a lone CR the byte read ahead belongs to the next line and is put back.
      if (next >= 0 && next != '\n') in.unread();
      token.kind = Token::kEndOfLine;
      return token;
    }
    if (c == '\n') {
      token.kind = Token::kEndOfLine;
      return token;
    }
    if (c > 32) {
      token.text += static_cast<char>(c);
      break;
    }
    token.afterBlank = true;
  }
  token.kind = Token::kWord;
  if (token.text == ":" || token.text == ",") return token;
  // A longer word is cut here, and its rest comes as the next word with afterBlank false.
  while (token.text.size() < static_cast<size_t>(HTTPRequest::kMaxWordLength)) {
    int c = in.read();
    if (c < 0) {
      // A word broken off by the end of input is discarded, so that a length of "123" cut after
      // "12" is not taken for 12.
      token.kind = Token::kEndOfInput;
      token.text.clear();
      return token;
    }
    if (c <= 32 || c == ':' || c == ',') {
      in.unread();
      break;
    }
    token.text += static_cast<char>(c);
  }
  return token;
}

// The Content-Length value: the integer parser's rules and error, without its wrap-around.
int contentLengthOf(const std::string& value) {
  int32_t parsed = parseInt(value.c_str());
  std::string_view digits(value);
  // With nothing but blanks the search gives npos; min() turns that into the whole size, so the
  // view just becomes empty.
  digits.remove_prefix(std::min(digits.find_first_not_of(' '), digits.size()));
  bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.remove_prefix(1);
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  // Without leading zeros, ten-digit texts compare like their numbers: "4294967297" sorts behind
  // "2147483647" and gives INT_MAX. A negative overflow gives INT_MIN, which readBody() clamps to
  // 0.
  if (digits.size() > 10 || (digits.size() == 10 && digits > "2147483647")) {
    return negative ? INT_MIN : INT_MAX;
  }
  return parsed;
}

}  // namespace

// Returns the host without its port, or an empty string when any part is malformed. For
// "[::1]:8080" end moves to 5, just behind the bracket, and the result is "[::1]", brackets
// included.
String HTTPRequest::hostOf(std::string_view value) {
  size_t end;
  if (!value.empty() && value[0] == '[') {
    end = value.find(']');
    if (end == std::string_view::npos || end == 1) return String();
    for (char c : value.substr(1, end - 1)) {
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return String();
    }
    ++end;
  } else {
    end = value.find(':');
    if (end == std::string_view::npos) end = value.size();
    // An IPv6 address without brackets, such as "::1", ends here because its first colon is at 0.
    if (end == 0) return String();
    for (char c : value.substr(0, end)) {
      bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                     c == '.' || c == '-';
      if (!allowed) return String();
    }
  }
  if (end < value.size()) {
    std::string_view port = value.substr(end);
    // Two to six characters are the colon and one to five digits. The colon test matters after a
    // bracket, where any character may follow.
    if (port.size() < 2 || port.size() > 6 || port[0] != ':' ||
        port.find_first_not_of("0123456789", 1) != std::string_view::npos) {
      return String();
    }
  }
  return String(value.substr(0, end));
}

bool HTTPRequest::isKnownMethod() const {
  return isMethod("GET") || isMethod("HEAD") || isMethod("POST");
}

HTTPRequest::HTTPRequest(RequestInput& in) {
  Token token = nextToken(in);
  if (token.kind != Token::kWord) throw Exception("method expected");
  method_ = String(token.text);
  // The rest of the input stays unread and the other members keep their initial values, so
  // isKnownMethod() has to be asked before they are used.
  if (!isKnownMethod()) return;

  token = nextToken(in);
  if (token.kind != Token::kWord) throw Exception("URI expected");
  uri_ = String(token.text);
  // A colon is a word of its own; an address with a scheme or a port keeps its colons.
  for (;;) {
    token = nextToken(in);
    if (token.kind != Token::kWord) throw Exception("protocol expected");
    if (token.text != ":") break;
    token = nextToken(in);
    if (token.kind != Token::kWord) throw Exception("protocol expected");
    uri_.append(":").append(token.text);
  }
  protocol_ = String(token.text);
  if (nextToken(in).kind != Token::kEndOfLine) throw Exception("EOL expected");

  for (int lines = 0;; ++lines) {
    // An end of input here gives an empty name, and the missing colon ends the parse.
    Token name = nextToken(in);
    if (name.kind == Token::kEndOfLine) break;
    // Tested after the empty line, so exactly kMaxHeaderLines headers are still accepted.
    if (lines == kMaxHeaderLines) throw Exception("too many header lines");
    if (!nextToken(in).is(":")) throw Exception(": expected");
    String header(name.text);
    bool isHost = header.equalsIgnoreCase("Host");
    bool isLanguage = header.equalsIgnoreCase("Accept-Language");

    std::string value;
    token = nextToken(in);
    if (isHost) {
      // A repeated Host line replaces the earlier one, also when it has no value. hostGiven_ with
      // an empty host_ tells a malformed host from an absent one.
      hostGiven_ = token.kind == Token::kWord;
      host_ = String();
    }
    if (token.kind == Token::kWord) {
      value = token.text;
      // The host and its port as written, up to the first white space.
      std::string hostText = token.text;
      bool hostOpen = true;
      if (isLanguage) acceptLanguage_.add(token.text);
      for (int further = 0;;) {
        token = nextToken(in);
        if (token.kind != Token::kWord) break;
        if (token.afterBlank) hostOpen = false;
        if (isHost && hostOpen) hostText += token.text;
        // Words beyond the limit are still consumed up to the line end, so that the next header
        // starts at its name.
        if (further == kMaxFurtherWords) continue;
        ++further;
        value.append(" ").append(token.text);
        if (isLanguage && token.text != ",") acceptLanguage_.add(token.text);
      }
      if (isHost) host_ = hostOf(hostText);
    }
    // An end of input in the value ends the line; the next line's missing colon then ends the
    // parse.
    if (header.equalsIgnoreCase("Content-Length")) contentLength_ = contentLengthOf(value);
    Log::get().debug(
        "HTTPRequest",
        String::tmpRoot.append("- <").append(header).append("> <").append(value).append(">"));
  }
}

std::string HTTPRequest::readBody(RequestInput& in) const {
  // The clamp bounds the memory a header can ask for; the rest of a longer body stays unread in
  // the input.
  std::string body(static_cast<size_t>(std::clamp(contentLength_, 0, kMaxBody)), '\0');
  size_t got = 0;
  while (got < body.size()) {
    int n = in.readBytes(body.data() + got, static_cast<int>(body.size() - got));
    // The end of input or a timeout leaves a body shorter than announced, cut to what arrived.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  body.resize(got);
  return body;
}

std::string decodeForm(std::string_view body) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string text;
  // No branch writes more bytes than it consumes, so this one reservation is enough.
  text.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r') {
      text += '\n';
      // The byte after a carriage return is taken as it is, whatever it is.
      if (i + 1 < body.size() && body[i + 1] != '\n') text += body[i + 1];
      if (i + 1 < body.size()) ++i;
    } else if (c == '&') {
      text += '\n';
    } else if (c == '+') {
      text += ' ';
    } else if (c == '%' && i + 2 < body.size() && hex(body[i + 1]) >= 0 && hex(body[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, "A"; "%C3%A9" gives "__", one sign per byte. A "%" without
      // two hex digits behind it is copied unchanged below.
      int byte = hex(body[i + 1]) * 16 + hex(body[i + 2]);
      text += byte >= 128 ? '_' : static_cast<char>(byte);
      i += 2;
    } else {
      text += c;
    }
  }
  return text;
}
