#pragma once
// The name and version the server gives itself: in its greeting, its usage text, its HTTP
// answers and the log's start line.

inline constexpr const char* kProgramName = "Kivserver";
inline constexpr const char* kEdition = " Pro";
inline constexpr const char* kVersion = "2.6.5c";
