/*
 * Finds and reads the files of one ISO 9660 session through libisofs, which takes its sectors from
 * a Disc. An IsoVolume opens the file system at the session's start, find turns a path into a
 * File, and the File is then opened and read. The Disc has to outlive the volume, because libisofs
 * keeps using its data source. Directory listings are cached for the looser name search that
 * follows a failed exact lookup.
 */
#include "Kivverify/IsoVolume.h"

#include <strings.h>

#include <cstdlib>
#include <stdexcept>

namespace {

// Messages of libisofs are not tied to any image of ours.
constexpr int kNoImage = 0x1fffff;

IsoReadOpts* readOptions(uint32_t start) {
  IsoReadOpts* opts = nullptr;
  if (iso_read_opts_new(&opts, 0) != ISO_SUCCESS) throw std::runtime_error("out of memory");
  // Selects the session: libisofs looks for the volume descriptors relative to this block.
  iso_read_opts_set_start_block(opts, start);
  // Checksums and extended attributes are not part of what was written for the user.
  iso_read_opts_set_no_md5(opts, 1);
  iso_read_opts_set_no_aaip(opts, 1);
  return opts;
}

// The name ISO 9660 level 1-2 file names give a file system name: upper case, and every
// character outside the d-characters and the dot replaced by "_".
std::string isoForm(const std::string& name) {
  // Works byte by byte and keeps the length: "Read-me v2.txt" becomes "READ_ME_V2.TXT", and a
  // two-byte UTF-8 character becomes two underscores.
  std::string out = name;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) {
      c = '_';
    }
  }
  return out;
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    // Empty parts are skipped, so "a//b/" gives "a" and "b", and an empty path gives nothing.
    if (slash > pos) parts.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return parts;
}

}  // namespace

std::string isoErrorText(int code) {
  const char* text = iso_error_to_msg(code);
  return text != nullptr ? text : "error " + std::to_string(code);
}

// The File owns one reference to its source; open_ is set only after a successful open, so nothing
// unopened is closed.
IsoVolume::File::~File() {
  if (open_) iso_file_source_close(source_);
  iso_file_source_unref(source_);
}

// An empty result means success; otherwise it is the error text.
std::string IsoVolume::File::open() {
  int rc = iso_file_source_open(source_);
  if (rc < 0) return isoErrorText(rc);
  open_ = true;
  return "";
}

// Passes on libisofs's result: the bytes read, 0 at the end of the file, or a negative error code.
int IsoVolume::File::read(uint8_t* buffer, size_t count) {
  return iso_file_source_read(source_, buffer, count);
}

IsoVolume::IsoVolume(Disc& disc, uint32_t start) : disc_(disc), opts_(readOptions(start)) {
  int rc = iso_image_filesystem_new(disc_.isoSource(), opts_, kNoImage, &fs_);
  if (rc < 0) {
    // The destructor does not run when a constructor throws, so the options are freed here.
    iso_read_opts_free(opts_);
    throw std::runtime_error(isoErrorText(rc));
  }
}

IsoVolume::~IsoVolume() {
  iso_filesystem_unref(fs_);
  iso_read_opts_free(opts_);
}

std::string IsoVolume::preparer() const {
  const char* text = iso_image_fs_get_data_preparer_id(fs_);
  return text != nullptr ? text : "";
}

// Imports the session's whole tree, since libisofs reports the image size, in 2048-byte blocks, as
// a result of the import.
uint32_t IsoVolume::sizeOf(Disc& disc, uint32_t start) {
  IsoReadOpts* opts = readOptions(start);
  IsoImage* image = nullptr;
  IsoReadImageFeatures* features = nullptr;
  int rc = iso_image_new("reference", &image);
  if (rc == ISO_SUCCESS) rc = iso_image_import(image, disc.isoSource(), opts, &features);
  uint32_t size = rc >= 0 && features != nullptr ? iso_read_image_features_get_size(features) : 0;
  if (features != nullptr) iso_read_image_features_destroy(features);
  if (image != nullptr) iso_image_unref(image);
  iso_read_opts_free(opts);
  // Thrown only after everything above is released.
  if (rc < 0) throw std::runtime_error(isoErrorText(rc));
  return size;
}

const std::vector<std::string>& IsoVolume::listing(const std::string& dir) {
  auto known = listings_.find(dir);
  if (known != listings_.end()) return known->second;
  // The entry is made before the directory is read, so one that cannot be opened is remembered as
  // empty and not tried again.
  std::vector<std::string>& names = listings_[dir];
  IsoFileSource* source = nullptr;
  if (fs_->get_by_path(fs_, dir.c_str(), &source) < 0) return names;
  if (iso_file_source_open(source) >= 0) {
    IsoFileSource* child = nullptr;
    // Returns 1 for each entry; the end and an error both stop the loop, and the names read so far
    // are kept.
    while (iso_file_source_readdir(source, &child) == 1) {
      char* name = iso_file_source_get_name(child);
      if (name != nullptr) names.emplace_back(name);
      std::free(name);
      iso_file_source_unref(child);
    }
    iso_file_source_close(source);
  }
  iso_file_source_unref(source);
  return names;
}

std::unique_ptr<IsoVolume::File> IsoVolume::find(const std::string& path) {
  IsoFileSource* source = nullptr;
  if (fs_->get_by_path(fs_, ("/" + path).c_str(), &source) < 0) {
    // Not under its own name: look for the same name in another case or its ISO form, one
    // directory at a time.
    std::string discPath;
    // For "Docs/read me.txt" on a disc holding "/DOCS/READ_ME.TXT", "Docs" matches by case and
    // "read me.txt" by its ISO form, and discPath grows to the disc's spelling.
    for (const std::string& part : components(path)) {
      const std::vector<std::string>& names = listing(discPath.empty() ? "/" : discPath);
      const std::string* match = nullptr;
      std::string form = isoForm(part);
      for (const std::string& name : names) {
        if (name == part) {
          match = &name;
          break;
        }
        // The first loose match is only a candidate: the loop goes on, because an exact name later
        // in the listing takes precedence.
        if (match == nullptr && (strcasecmp(name.c_str(), part.c_str()) == 0 || name == form)) {
          match = &name;
        }
      }
      if (match == nullptr) return nullptr;
      discPath += "/" + *match;
    }
    if (discPath.empty() || fs_->get_by_path(fs_, discPath.c_str(), &source) < 0) return nullptr;
  }
  // The File takes over the reference before the stat, so the early return below releases it too.
  auto file = std::make_unique<File>(source);
  if (iso_file_source_stat(source, &file->status_) < 0) return nullptr;
  return file;
}
