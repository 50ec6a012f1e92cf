#include "core/Secrets.h"

#include <crypt.h>
#include <sys/random.h>

#include <cerrno>

#include "base/Exception.h"

void randomBytes(unsigned char* bytes, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::getrandom(bytes + done, count - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Exception("no random numbers available");
    done += static_cast<size_t>(n);
  }
}

std::string randomText(std::string_view alphabet, size_t count) {
  // Bytes at or above the last whole multiple of the alphabet's size are thrown away: taking
  // them modulo the size would favour the first characters.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
  std::string text;
  unsigned char bytes[64];
  while (text.size() < count) {
    randomBytes(bytes, sizeof bytes);
    for (unsigned char byte : bytes) {
      if (byte < limit && text.size() < count) text += alphabet[byte % alphabet.size()];
    }
  }
  return text;
}

std::string hashPassword(const String& password) {
  std::string salt =
      "$6$" + randomText("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 16);
  crypt_data data{};
  const char* hash = crypt_r(password.cstr(), salt.c_str(), &data);
  if (hash == nullptr || hash[0] == '*') throw Exception("cannot hash the password");
  return hash;
}

bool cryptMatches(const String& password, const String& stored) {
  crypt_data data{};
  const char* hash = crypt_r(password.cstr(), stored.cstr(), &data);
  // crypt reports a setting it cannot use with a text starting "*", which must not match a
  // stored field that happens to hold the same.
  if (hash == nullptr || hash[0] == '*') return false;
  return sameBytes(hash, stored.view());
}

bool sameBytes(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}
