#include "config/ConfigEditor.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/Exception.h"
#include "config/Config.h"
#include "core/Log.h"

namespace {

bool isFieldEnd(char c) { return c == '\n' || c == ' ' || c == '='; }

// One field of a form text: name and value as posted. A line without "=" after its name, or
// one that starts with "=", yields no field.
struct Field {
  std::string_view name;
  std::string_view value;
};

// Reads the form text one field at a time.
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : text_(text) {}

  std::optional<Field> next() {
    for (;;) {
      while (at_ < text_.size() && (text_[at_] == '\n' || text_[at_] == ' ')) ++at_;
      if (at_ >= text_.size()) return std::nullopt;
      size_t start = at_;
      while (at_ < text_.size() && !isFieldEnd(text_[at_])) ++at_;
      std::string_view name = text_.substr(start, at_ - start);
      if (name.empty()) {
        // The line starts with "=": it names nothing.
        while (at_ < text_.size() && text_[at_] != '\n') ++at_;
        continue;
      }
      while (at_ < text_.size() && text_[at_] == ' ') ++at_;
      if (at_ >= text_.size() || text_[at_] != '=') continue;  // a name without a value
      size_t valueStart = ++at_;
      while (at_ < text_.size() && text_[at_] != '\n') ++at_;
      return Field{name, text_.substr(valueStart, at_ - valueStart)};
    }
  }

  // Where the field that next() returned last ends; its value is the text before this.
  size_t position() const { return at_; }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

bool named(std::string_view name, const char* wanted) {
  return String(name).equalsIgnoreCase(wanted);
}

// The fields whose values no trace may show; "password" is the item's field, and any spelling
// of the other two stays out of the log as well.
bool isPasswordField(std::string_view name) {
  return named(name, "password") || named(name, "newPassword") || named(name, "newPassword2");
}

void waitOneSecond() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

}  // namespace

ConfigEditor::ConfigEditor(Config& config, std::function<void()> wrongPasswordWait)
    : config_(config),
      wrongPasswordWait_(wrongPasswordWait ? std::move(wrongPasswordWait) : waitOneSecond) {}

String ConfigEditor::traceText(std::string_view text) {
  std::string trace;
  FieldReader reader(text);
  size_t copied = 0;
  while (std::optional<Field> field = reader.next()) {
    if (!isPasswordField(field->name)) continue;
    size_t valueStart = static_cast<size_t>(field->value.data() - text.data());
    trace.append(text.substr(copied, valueStart - copied));
    copied = reader.position();
  }
  trace.append(text.substr(copied));
  return String(trace);
}

void ConfigEditor::handleConfigPost(const String& text) {
  Log::get().debug("POST", traceText(text.view()));

  // The typed passwords live here only.
  String typed;
  std::optional<String> newPassword;
  std::optional<String> repetition;
  FieldReader reader(text.view());
  while (std::optional<Field> field = reader.next()) {
    String name(field->name);
    String value(field->value);
    if (name.equals("newPassword")) {
      newPassword = value;
    } else if (name.equals("newPassword2")) {
      repetition = value;
    } else if (name.equalsIgnoreCase("password")) {
      typed = value;
    } else if (config_.hasItem(name.cstr())) {
      // Parsed by the item's type; a value that does not parse ends the reading here.
      config_.setEditorValue(name.cstr(), value);
    }
  }

  if (!config_.passwordMatches(typed)) {
    config_.setMessage("password", String(kInvalidPassword));
    wrongPasswordWait_();
    throw Exception("Invalid password");
  }

  // Both new-password fields left empty is no change; one of them empty does not match.
  bool change = (newPassword && !newPassword->isEmpty()) || (repetition && !repetition->isEmpty());
  if (change) {
    if (!newPassword || !repetition || !(*newPassword == *repetition)) {
      config_.setMessage("password", String(kDoNotMatch));
      throw Exception("Do not match");
    }
    config_.writePassword(*newPassword);
    // The first password has been replaced: the note that hands it over goes.
    if (::unlink(config_.initialPasswordFile().cstr()) == 0) {
      Log::get().write(2, String::tmpRoot.append("removed ").append(config_.initialPasswordFile()));
    }
  } else if (config_.passwordIsPlainText()) {
    // An old password file holds the password itself; from now on it holds the hash.
    config_.writePassword(typed);
  }

  for (const String& name : config_.itemNames()) config_.commitEditorValue(name.cstr());
  config_.saveConfigFile();
  config_.setError(Config::kErrorSaved, String("Reload config pending"),
                   String("Close all connections to Kivserver!"));
}
