#include "protocol/JobOptions.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/Exception.h"
#include "config/Config.h"
#include "protocol/Codec.h"

void JobOptions::reset() {
  JobOptions fresh;
  fresh.protocolVersion = protocolVersion;
  // Old clients never switch these on themselves, so they get them by default; a client that
  // speaks a later protocol starts with them off and asks for what it wants.
  fresh.closeCD = fresh.joliet = fresh.rockRidge = protocolVersion == 1;
  *this = std::move(fresh);
}

namespace {

constexpr int kMaxKeyLength = 32;  // the size of the disc's volume ID; keys get the same

// A number as scanf's "%d" reads it: white space, an optional sign, at least one digit;
// whatever follows the digits is ignored. A value beyond int saturates, so an absurd count
// or speed is simply out of range instead of wrapping into range.
std::optional<int> scanDecimal(const String& text) {
  std::string_view s = text.view();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  int64_t value = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    value = std::min<int64_t>(value * 10 + (s[i] - '0'), int64_t{INT_MAX} + 1);
  }
  if (negative) value = -value;
  return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

// A key or volume ID: the client escapes it once more on top of the line's escaping, and it
// has to fit its field on the disc.
String decodedKey(const String& argument, const JobOptions& options, OptionContext& context) {
  std::string text = argument.str();
  decodeArgument(text, options.protocolVersion, context.config().members()->mkisofsWithUTF8);
  if (text.size() > static_cast<size_t>(kMaxKeyLength)) text.resize(kMaxKeyLength);
  return String(text);
}

using Words = std::vector<String>;

void setBootImage(JobOptions& options, const Words& words, OptionContext& context) {
  if (words.size() != 2) throw Exception("setBootImage <filename>");
  const String& name = words[1];
  context.checkFileName(name);
  int start = 0;
  while (start < name.length() && name.charAt(start) == '/') ++start;
  options.bootImage = name.substring(start);
}

void setCopies(JobOptions& options, const Words& words, OptionContext& context) {
  std::optional<int> n;
  if (words.size() == 2) n = scanDecimal(words[1]);
  if (!n || *n < 1 || *n > context.config().members()->maxCopies) {
    throw Exception("missing or invalid argument");
  }
  options.copies = *n;
}

void setMedium(JobOptions& options, const Words& words, OptionContext& context) {
  if (words.size() != 2) {
    throw Exception("setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R]");
  }
  const String& type = words[1];
  if (!type.equals("CD-R") && !type.equals("CD-RW")) context.checkDVDMedium(type);
  options.medium = type;
}

void setProtocol(JobOptions& options, const Words& words, OptionContext& context) {
  std::optional<int> n;
  if (words.size() == 2) n = scanDecimal(words[1]);
  if (!n) throw Exception("invalid");
  options.protocolVersion = *n;
  if (*n >= 2) {
    context.setShowCdrecord();
    context.setShowMkisofs();
  }
}

void setShowCdrecord(JobOptions&, const Words&, OptionContext& context) {
  context.setShowCdrecord();
}

void setShowMkisofs(JobOptions&, const Words&, OptionContext& context) { context.setShowMkisofs(); }

void setSpeed(JobOptions& options, const Words& words, OptionContext& context) {
  std::optional<int> n;
  if (words.size() == 2) n = scanDecimal(words[1]);
  if (!n) throw Exception("missing or invalid argument");
  options.speed = std::min(*n, context.config().members()->maxSpeed);
}

void setVerify(JobOptions& options, const Words&, OptionContext& context) {
  if (!context.config().getActiveBoolean("verify")) throw Exception("not supported");
  options.verify = true;
}

void setVolumeID(JobOptions& options, const Words& words, OptionContext& context) {
  if (words.size() != 2) throw Exception("setVolumeID <ID>");
  options.volumeID = decodedKey(words[1], options, context);
}

void setWaitForEmptyCD(JobOptions& options, const Words&, OptionContext&) {
  options.acceptKey = String();
  options.rejectWithoutUserID = true;
}

void setWriteProtection(JobOptions& options, const Words& words, OptionContext& context) {
  if (words.size() != 2) throw Exception("setWriteProtection <key>");
  options.writeProtection = decodedKey(words[1], options, context);
}

// The key for discs this connection wrote before, and for the ones it writes now.
void setAcceptKey(JobOptions& options, const Words& words, OptionContext& context) {
  if (words.size() != 2) throw Exception("setAcceptKey <key>");
  options.acceptKey = decodedKey(words[1], options, context);
  options.writeProtection = options.acceptKey;
}

using Handler = void (*)(JobOptions&, const Words&, OptionContext&);

// A command either switches one flag on (its arguments are ignored) or runs a handler.
struct Command {
  const char* name;
  bool JobOptions::*flag;
  Handler handler;
};

const Command kCommands[] = {
    {"setBlankTOC", &JobOptions::blankTOC, nullptr},
    {"setBootImage", nullptr, setBootImage},
    {"setBurnOffline", &JobOptions::burnOffline, nullptr},
    {"setCloseCD", &JobOptions::closeCD, nullptr},
    {"setCopies", nullptr, setCopies},
    {"setDAO", &JobOptions::DAO, nullptr},
    {"setDVDVideo", &JobOptions::DVDVideo, nullptr},
    {"setFormat", &JobOptions::format, nullptr},
    {"setHFS", &JobOptions::HFS, nullptr},
    {"setHideContents", &JobOptions::hideContents, nullptr},
    {"setJoliet", &JobOptions::joliet, nullptr},
    {"setLaserOff", &JobOptions::laserOff, nullptr},
    {"setMedium", nullptr, setMedium},
    {"setOverburn", &JobOptions::overburn, nullptr},
    {"setProtocol", nullptr, setProtocol},
    {"setRejectEmptyCD", &JobOptions::rejectEmptyCD, nullptr},
    {"setRejectWithoutUserID", &JobOptions::rejectWithoutUserID, nullptr},
    {"setRockRidge", &JobOptions::rockRidge, nullptr},
    {"setShowCdrecord", nullptr, setShowCdrecord},
    {"setShowMkisofs", nullptr, setShowMkisofs},
    {"setSpeed", nullptr, setSpeed},
    {"setVerify", nullptr, setVerify},
    {"setVolumeID", nullptr, setVolumeID},
    {"setWaitForEmptyCD", nullptr, setWaitForEmptyCD},
    {"setWriteProtection", nullptr, setWriteProtection},
    {"setAcceptKey", nullptr, setAcceptKey},
};

const Command* findCommand(std::string_view word) {
  for (const Command& command : kCommands) {
    std::string_view name = command.name;
    if (name.size() == word.size() &&
        std::equal(name.begin(), name.end(), word.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &command;
    }
  }
  return nullptr;
}

}  // namespace

bool isOptionCommand(std::string_view word) { return findCommand(word) != nullptr; }

std::vector<const char*> optionCommandNames() {
  std::vector<const char*> names;
  for (const Command& command : kCommands) names.push_back(command.name);
  return names;
}

String applyOptionCommand(JobOptions& options, const std::vector<String>& words,
                          OptionContext& context) {
  const Command* command = words.empty() ? nullptr : findCommand(words[0].view());
  if (command == nullptr) throw Exception("unknown command");
  if (command->flag != nullptr) {
    options.*(command->flag) = true;
  } else {
    command->handler(options, words, context);
  }
  return String();
}
