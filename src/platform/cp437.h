// Code page 437 and UTF-8, for the platform's own use: host names, terminal output and
// typed keys cross between the two here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// 0 for the bytes that have no text form (control bytes, 0x7F).
char32_t Cp437ToUnicode(unsigned char c);
bool UnicodeToCp437(char32_t u, unsigned char& out);
void AppendUtf8(std::string& out, char32_t u);
// Decodes one character from the front: its length, 0 when the bytes end inside it, -1
// when they are not UTF-8.
int DecodeUtf8(std::string_view bytes, char32_t& u);
// False when some character has no code page 437 form (or the bytes are not UTF-8).
bool Utf8ToCp437(std::string_view utf8, std::string& out);
// Control bytes pass through unchanged.
void Cp437ToUtf8(std::string_view cp437, std::string& out);
// The length of the run of printable ASCII (0x20 to 0x7E) that `text` starts with: those
// bytes are the same in code page 437 and in UTF-8, and most names and rows are nothing
// else.
std::size_t PrintableAsciiRun(std::string_view text);
