#pragma once
// The burn job options of one command connection and the set... commands that change them.
//
// One record per connection, owned by its command session. The commands here run on the
// connection's own thread. A burn reads the record inside the command that started it, on
// that thread or on the worker threads of a multi-writer burn, and a burn waiting for a disc
// changes the accept fields (acceptKey, medium, rejectEmptyCD, rejectWithoutUserID) from the
// lines the client sends meanwhile; no command runs then, so the record carries no lock of
// its own. The protocol version is the one field a reset keeps.
//
// The commands are a pure layer over the record: they check their words, change the record
// and name the reply text, or throw the ERR text. What they need from the connection beyond
// the record comes through OptionContext, the configuration included; its values are read
// when the command runs, so a reload counts from the next command on.

#include <string_view>
#include <vector>

#include "base/String.h"

class Config;

struct JobOptions {
  int protocolVersion = 1;  // setProtocol; kept by reset()
  String acceptKey;         // at most 32 characters
  bool blankTOC = false;
  String bootImage;  // inside the session, without leading "/"
  bool burnOffline = false;
  bool closeCD = true;  // reset: on for protocol 1 only
  int copies = 1;
  bool DAO = false;
  bool DVDVideo = false;
  bool format = false;
  bool HFS = false;
  bool hideContents = false;
  bool joliet = true;  // reset: on for protocol 1 only
  bool laserOff = false;
  String medium;  // "" until setMedium: "CD-R", "CD-RW" or a DVD type
  bool overburn = false;
  bool rejectEmptyCD = false;
  bool rejectWithoutUserID = false;
  bool rockRidge = true;  // reset: on for protocol 1 only
  int speed = 0;          // 0: the tool's own choice
  bool verify = false;
  String volumeID;         // at most 32 characters
  String writeProtection;  // at most 32 characters; "" for none

  // Every field back to its reset value; protocolVersion stays, and decides whether closeCD,
  // joliet and rockRidge start on (protocol 1) or off (every other version).
  void reset();

  bool operator==(const JobOptions&) const = default;
};

// What an option command needs from its connection beyond the record.
class OptionContext {
 public:
  virtual ~OptionContext() = default;

  // The session's file name check: throws "file name contains /../" when a "/"-separated
  // component of name is exactly "..".
  virtual void checkFileName(const String& name) = 0;
  // The handler's DVD medium support check for a medium type other than "CD-R" and "CD-RW":
  // returns when a writer for type is there, else throws type + " support disabled!" or
  // "No " + type + " writer available!".
  virtual void checkDVDMedium(const String& type) = 0;
  // Lets the CDRECORD (or MKISOFS) lines reach the client from now on. There is no way back
  // for the rest of the connection, and a reset does not touch them.
  virtual void setShowCdrecord() = 0;
  virtual void setShowMkisofs() = 0;
  // The configuration in force: maxCopies, maxSpeed, verify, the file name encoding.
  virtual const Config& config() const = 0;
};

// Whether word (in any letter case) is one of the commands below. The setAccept... words
// that matter only while a burn waits (setAcceptEmptyCD, setAcceptKey2, setAcceptMedium,
// setAcceptWithoutUserID) are not among them; setAcceptKey is.
bool isOptionCommand(std::string_view word);
// Their words, as the command table lists them.
std::vector<const char*> optionCommandNames();

// Runs one option command: words[0] is the command word (any letter case), words[1..] its
// arguments as decoded once by the session (at most four). Returns the text of the final OK
// reply. A refused command throws Exception with the ERR text and leaves the record as it
// was. A word that isOptionCommand does not know throws "unknown command".
String applyOptionCommand(JobOptions& options, const std::vector<String>& words,
                          OptionContext& context);
