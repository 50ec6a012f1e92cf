#pragma once
// Passwords and other secrets: random text from the kernel's pool, SHA-512 crypt hashes with
// a fresh salt, and comparisons whose time does not tell how much of a secret matched.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/String.h"

// Fills bytes from getrandom; throws "no random numbers available".
void randomBytes(unsigned char* bytes, size_t count);

// count characters drawn evenly from alphabet (at most 256 characters): rejection sampling,
// so no character is likelier than another.
std::string randomText(std::string_view alphabet, size_t count);

// "$6$" + a fresh 16-character salt + the SHA-512 crypt hash of password; throws "cannot hash
// the password".
std::string hashPassword(const String& password);

// Whether password hashes to stored with stored's own method and salt. A hash that crypt
// cannot handle never matches.
bool cryptMatches(const String& password, const String& stored);

// Compares without an early exit.
bool sameBytes(std::string_view a, std::string_view b);
