#pragma once
// The web configuration editor's form handling: a posted form's fields become the items'
// editor values, the configuration password is checked (and changed when the form asks for
// it), and the values are committed and saved for the reload that makes them active.
//
// A post runs on its connection's thread; posts are handled one at a time (the HTTP side's
// form lock), so the editor values and messages a post sets are its own until its page has
// been served and they are reset. The typed passwords stay in the call that reads them: they
// never become an item's value, a log line or part of a page.
//
// States of one post: fields read -> password checked -> password changed (when asked for)
// -> committed -> saved -> "Reload config pending". A refused or failed post throws; nothing
// is committed before the password has been checked.

#include <functional>
#include <string_view>

#include "base/String.h"

class Config;

class ConfigEditor {
 public:
  static constexpr const char* kInvalidPassword = "<font color=\"#FF0000\">Invalid password</font>";
  static constexpr const char* kDoNotMatch = "<font color=\"#FF0000\">Do not match</font>";

  // wrongPasswordWait is what a wrong password costs the poster: a second by default.
  explicit ConfigEditor(Config& config, std::function<void()> wrongPasswordWait = {});

  // Applies one decoded form: lines of name, "=" and value. Throws "Invalid password", "Do not
  // match", "invalid boolean", "invalid integer <" + value + ">", "Cannot write password to "
  // + path, or the save's "Cannot open " / "Cannot write " + path.
  void handleConfigPost(const String& text);

  // The form text as the "POST" debug trace shows it: the values of the password fields left
  // out.
  static String traceText(std::string_view text);

 private:
  Config& config_;
  std::function<void()> wrongPasswordWait_;
};
