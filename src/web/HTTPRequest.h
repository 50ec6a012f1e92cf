#pragma once
// One HTTP/1.0 request as the web interface understands it: the request line, the few header
// values it uses, and a form's body. Belongs to the connection thread that reads it; no
// locking.
//
// The request is read as tokens: words (runs of bytes above 32; ":" and "," are words of
// their own; at most 1024 bytes, a longer run goes on as the next word), line ends (LF, CR
// LF or a lone CR) and the end of the input. Parsing stops at the empty line after the
// headers, or right after the method word when the method is none of GET, HEAD and POST, so
// that nothing the peer meant for another protocol is read.
//
// Bounds: at most 100 header lines, each keeping at most 1001 words of its value, and at most
// 20 accepted languages. The input carries the time limit of the whole request: its reader
// ends the input when the time is up, and the parse then fails like any cut-off request.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/String.h"
#include "core/InputStream.h"
#include "web/AcceptLanguage.h"

// Where a request's bytes come from, with one byte of push-back.
class RequestInput {
 public:
  virtual ~RequestInput() = default;
  // The next byte as 0..255, or -1 at the end of the input.
  virtual int read() = 0;
  // Gives the byte that read() returned last to the next read(). Only once between reads, and
  // not after a -1.
  virtual void unread() = 0;
  // Up to len bytes of a body: at least one unless the input has ended, then 0.
  virtual int readBytes(char* bytes, int len) = 0;
};

// A request held in memory.
class TextInput : public RequestInput {
 public:
  explicit TextInput(std::string text) : text_(std::move(text)) {}
  int read() override;
  void unread() override { --pos_; }
  int readBytes(char* bytes, int len) override;
  // The bytes not read yet.
  std::string_view rest() const { return std::string_view(text_).substr(pos_); }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// A connection's input stream until a deadline: once the time is up, the input ends.
class StreamInput : public RequestInput {
 public:
  using Clock = std::chrono::steady_clock;

  StreamInput(InputStream& in, Clock::time_point deadline) : in_(in), deadline_(deadline) {}
  int read() override;
  void unread() override { in_.reset(); }
  int readBytes(char* bytes, int len) override;
  // Whether the input ended because the time was up.
  bool timedOut() const { return timedOut_; }

 private:
  // Whether a byte comes before the deadline; sets timedOut_ when none does.
  bool waitForByte();

  InputStream& in_;
  Clock::time_point deadline_;
  bool timedOut_ = false;
};

class HTTPRequest {
 public:
  static constexpr int kMaxWordLength = 1024;
  static constexpr int kMaxHeaderLines = 100;
  static constexpr int kMaxFurtherWords = 1000;
  // The largest body a form may send.
  static constexpr int kMaxBody = 64 * 1024;

  // Reads one request from in. Throws "method expected", "URI expected", "protocol expected",
  // "EOL expected", ": expected", "too many header lines", or the integer error of a bad
  // Content-Length ("invalid integer <value>").
  explicit HTTPRequest(RequestInput& in);
  HTTPRequest(HTTPRequest&&) = default;
  HTTPRequest& operator=(HTTPRequest&&) = default;
  HTTPRequest(const HTTPRequest&) = delete;
  HTTPRequest& operator=(const HTTPRequest&) = delete;

  const String& method() const { return method_; }
  // Whether the method is GET, HEAD or POST (in any letter case): only then is more than the
  // method word read.
  bool isKnownMethod() const;
  bool isMethod(const char* name) const { return method_.equalsIgnoreCase(name); }
  // The request's path, query included; the server rewrites it while it maps it to a file.
  const String& uri() const { return uri_; }
  void setUri(String uri) { uri_ = std::move(uri); }
  const String& protocol() const { return protocol_; }
  // The host name or address from the last "Host" header, without its port; an IPv6 address
  // keeps its brackets. Empty when there is none, and when the header was no host name or
  // address: the server's own address then stands in for it.
  const String& host() const { return host_; }
  // Whether the last "Host" header had a value, usable as a host or not.
  bool hostGiven() const { return hostGiven_; }
  AcceptLanguage& acceptLanguage() { return acceptLanguage_; }
  const AcceptLanguage& acceptLanguage() const { return acceptLanguage_; }
  // The Content-Length header's value, 0 without one. A value beyond the int range reads as
  // the nearest end of the range, so that it cannot pass for a small one.
  int contentLength() const { return contentLength_; }
  // Whether the announced body may be read: not negative and at most kMaxBody bytes.
  bool bodyAcceptable() const { return contentLength_ >= 0 && contentLength_ <= kMaxBody; }

  // A form post's body, decoded (decodeForm); empty for other requests.
  const std::string& form() const { return form_; }
  void setForm(std::string form) { form_ = std::move(form); }

  // Reads the body of contentLength() bytes (fewer when the input ends first); only for an
  // acceptable one.
  std::string readBody(RequestInput& in) const;

  // What a host header's first words, joined as the peer wrote them, name as a host: the
  // name or address for a host name or address with an optional ":port", empty otherwise.
  static String hostOf(std::string_view value);

 private:
  String method_;
  String uri_;
  String protocol_;
  String host_;
  bool hostGiven_ = false;
  AcceptLanguage acceptLanguage_;
  int contentLength_ = 0;
  std::string form_;
};

// A form's body as lines of name=value: "&" and line ends separate the pairs, "+" is a blank,
// "%" and two hexadecimal digits are that byte, and a byte of 128 or more made that way is "_".
std::string decodeForm(std::string_view body);
