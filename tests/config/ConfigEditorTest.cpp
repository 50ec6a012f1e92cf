// The web editor's form posts on a configuration of a temporary directory: how the fields are
// read, what the password check and the password change do to the password files, what a
// successful post writes and which state it leaves, and what a refused post leaves alone.

#include "config/ConfigEditor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/Values.h"
#include "config/Config.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

class ConfigEditorTest : public ::testing::Test {
 protected:
  void SetUp() override { load("portNo = 8080\nVerify   on\nmaxOpenSessions 3\n# a note\n"); }

  // A configuration of its own in the test's directory; the first load stores a generated
  // password and leaves it in password.initial.
  void load(const std::string& text) {
    writeFile(mainFile(), text);
    EnvVar where("KivserverConfig", mainFile().c_str());
    config_ = std::make_unique<Config>();
    config_->load(mainFile());
    ASSERT_EQ(config_->getErrorText().str(), "");
    // The editor starts from the file's values, as the reload at start-up leaves it.
    for (const String& name : config_->itemNames()) config_->resetEditorValue(name.cstr());
  }
  std::string mainFile() const { return dir_.file("config"); }
  std::string passwordFile() const { return dir_.file("password"); }
  std::string initialFile() const { return dir_.file("password.initial"); }
  std::string password() const {
    std::string initial = readFile(initialFile());
    return initial.substr(0, initial.find('\n'));
  }

  // Posts text; the exception's text, or "" when the post went through.
  std::string post(const std::string& text) {
    ConfigEditor editor(*config_, [this] { ++waits_; });
    std::string message = thrown([&] { editor.handleConfigPost(String(text)); });
    return message == "<nothing thrown>" ? "" : message;
  }
  std::string file(const char* name) const { return config_->getFile(name)->toString().str(); }

  TempDir dir_;
  std::unique_ptr<Config> config_;
  int waits_ = 0;
};

TEST_F(ConfigEditorTest, FieldsAreReadInOrderAndCommittedByTheItemsTypes) {
  struct Case {
    const char* fields;  // before the password line
    const char* item;
    const char* value;  // its file value after the post
  };
  const Case kCases[] = {
      {"verify=off\nverify=on\n", "verify", "true"},
      {"verify=off\n", "verify", "false"},
      // Names match without regard to case, blanks may stand around the name.
      {"  VERIFY =off\n", "verify", "false"},
      {"maxOpenSessions=7\n", "maxOpenSessions", "7"},
      // A String takes the value as it is, blanks and "=" included.
      {"mkisofsArgs=-V a=b  \n", "mkisofsArgs", "-V a=b  "},
      // A name without "=" is dropped, and reading goes on after it: "off" is a name too.
      {"verify off\nmaxOpenSessions=5\n", "verify", "true"},
      {"verify off\nmaxOpenSessions=5\n", "maxOpenSessions", "5"},
      // A field that names no item, and a line that starts with "=", are skipped.
      {"noSuchItem=1\n=verify=off\nmaxOpenSessions=6\n", "maxOpenSessions", "6"},
      {"noSuchItem=1\n=verify=off\nmaxOpenSessions=6\n", "verify", "true"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fields);
    load("portNo = 8080\n");
    ASSERT_EQ(post(c.fields + std::string("password=") + password()), "");
    EXPECT_EQ(file(c.item), c.value);
    // The active values wait for the reload.
    EXPECT_EQ(config_->getActive(c.item)->toString().str(),
              config_->getDefault(c.item)->toString().str());
  }
}

TEST_F(ConfigEditorTest, TheRightPasswordAloneRewritesEveryItemLineAndAsksForTheReload) {
  const std::string stored = readFile(passwordFile());
  ASSERT_EQ(post("password=" + password()), "");
  EXPECT_EQ(readFile(mainFile()), "portNo=8080\nverify=on\nmaxOpenSessions=3\n# a note\n");
  EXPECT_EQ(config_->getErrorText().str(), "Reload config pending");
  EXPECT_EQ(config_->getErrorHint().str(), "Close all connections to Kivserver!");
  EXPECT_EQ(config_->getErrorLevel(), Config::kErrorSaved);
  EXPECT_EQ(readFile(passwordFile()), stored);
  EXPECT_TRUE(std::filesystem::exists(initialFile()));
  EXPECT_EQ(config_->getMessage("password").str(), "");
  EXPECT_EQ(waits_, 0);
  // The typed password is no item's value.
  EXPECT_EQ(config_->getEditor("password")->toString().str(), "");
  EXPECT_EQ(file("password"), "");

  // A configuration error is not covered up by the pending text.
  config_->clearError();
  config_->setError(Config::kError, String("broken"), String());
  ASSERT_EQ(post("password=" + password()), "");
  EXPECT_EQ(config_->getErrorText().str(), "broken");
}

TEST_F(ConfigEditorTest, ARefusedPostChangesNothing) {
  const std::string right = "password=" + password() + "\n";
  struct Case {
    std::string text;
    std::string thrown;
    const char* message;  // of the password item afterwards
    int waits;
  };
  const std::vector<Case> kCases = {
      {"verify=off\npassword=WRONG", "Invalid password", ConfigEditor::kInvalidPassword, 1},
      // A password that differs only after its end, or no password at all.
      {"verify=off\npassword=" + password() + "X", "Invalid password",
       ConfigEditor::kInvalidPassword, 1},
      {"verify=off", "Invalid password", ConfigEditor::kInvalidPassword, 1},
      {right + "verify=off\nnewPassword=abc\nnewPassword2=abd", "Do not match",
       ConfigEditor::kDoNotMatch, 0},
      {right + "newPassword=abc\nnewPassword2=", "Do not match", ConfigEditor::kDoNotMatch, 0},
      {right + "newPassword2=abc", "Do not match", ConfigEditor::kDoNotMatch, 0},
      {right + "verify=off\nmaxOpenSessions=auto", "invalid integer <auto>", "", 0},
      {right + "verify=maybe", "invalid boolean", "", 0},
  };
  const std::string before = readFile(mainFile());
  const std::string stored = readFile(passwordFile());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    waits_ = 0;
    EXPECT_EQ(post(c.text), c.thrown);
    EXPECT_EQ(config_->getMessage("password").str(), c.message);
    EXPECT_EQ(waits_, c.waits);
    EXPECT_EQ(readFile(mainFile()), before);
    EXPECT_EQ(readFile(passwordFile()), stored);
    EXPECT_TRUE(std::filesystem::exists(initialFile()));
    EXPECT_EQ(file("verify"), "true");
    EXPECT_EQ(config_->getErrorLevel(), 0);
    // What the page shows until the server resets it: the posted values.
    for (const String& name : config_->itemNames()) {
      config_->resetEditorValue(name.cstr());
      config_->setMessage(name.cstr(), String());
    }
  }

  // A posted value stays in the editor for the page that tells what went wrong.
  EXPECT_EQ(post("verify=off\nmaxOpenSessions=9\npassword=WRONG"), "Invalid password");
  EXPECT_FALSE(config_->getEditorBoolean("verify"));
  EXPECT_EQ(config_->getEditor("maxOpenSessions")->toString().str(), "9");
}

TEST_F(ConfigEditorTest, ThePasswordChangesWhenBothNewFieldsAgree) {
  const std::string old = password();
  const std::string stored = readFile(passwordFile());
  // Both left empty: no change.
  ASSERT_EQ(post("password=" + old + "\nnewPassword=\nnewPassword2="), "");
  EXPECT_EQ(readFile(passwordFile()), stored);
  EXPECT_TRUE(std::filesystem::exists(initialFile()));

  ASSERT_EQ(post("password=" + old + "\nverify=off\nnewPassword=new one\nnewPassword2=new one"),
            "");
  std::string hash = readFile(passwordFile());
  EXPECT_EQ(hash.rfind("$6$", 0), 0u) << hash;
  EXPECT_EQ(hash.find("new one"), std::string::npos);
  EXPECT_TRUE(config_->passwordMatches(String("new one")));
  EXPECT_FALSE(config_->passwordMatches(String(old)));
  EXPECT_FALSE(std::filesystem::exists(initialFile()));
  EXPECT_EQ(file("verify"), "false");
  EXPECT_EQ(config_->getErrorText().str(), "Reload config pending");
  EXPECT_EQ(config_->getEditor("password")->toString().str(), "");

  EXPECT_EQ(post("password=" + old), "Invalid password");
  EXPECT_EQ(post("password=new one"), "");
}

TEST_F(ConfigEditorTest, AnOldPlainTextPasswordIsReplacedByItsHash) {
  writeFile(passwordFile(), "secret\n");
  EXPECT_EQ(post("password=wrong"), "Invalid password");
  EXPECT_EQ(readFile(passwordFile()), "secret\n");
  ASSERT_EQ(post("password=secret"), "");
  EXPECT_EQ(readFile(passwordFile()).rfind("$6$", 0), 0u);
  EXPECT_TRUE(config_->passwordMatches(String("secret")));

  // The built-in initial value opens nothing, even typed as it is.
  writeFile(passwordFile(), std::string(Config::kInitialPassword) + "\n");
  EXPECT_EQ(post(std::string("password=") + Config::kInitialPassword), "Invalid password");
  std::filesystem::remove(passwordFile());
  EXPECT_EQ(post(std::string("password=") + Config::kInitialPassword), "Invalid password");
}

TEST_F(ConfigEditorTest, TheTraceLeavesOutThePasswords) {
  struct Case {
    const char* text;
    const char* trace;
  };
  const Case kCases[] = {
      {"verify=off\npassword=s3cret\nportNo=1", "verify=off\npassword=\nportNo=1"},
      {"newPassword=a b\nnewPassword2=a b", "newPassword=\nnewPassword2="},
      {" PASSWORD = x", " PASSWORD ="},
      {"password", "password"},
      {"=password=x\npassword x=y", "=password=x\npassword x=y"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ConfigEditor::traceText(c.text).str(), c.trace) << c.text;
  }

  std::filesystem::create_directories(dir_.file("log"));
  LogCapture log(dir_.file("log"), 5, "POST");
  const std::string typed = password();
  ASSERT_EQ(post("verify=off\npassword=" + typed + "\nnewPassword=abcdefg\nnewPassword2=abcdefg"),
            "");
  const std::string text = log.text();
  EXPECT_NE(text.find("L5 POST verify=off<br>password=<br>newPassword=<br>newPassword2=\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(typed), std::string::npos) << text;
  EXPECT_EQ(text.find("abcdefg"), std::string::npos) << text;
}

}  // namespace
