/*
 * Builds the strings a Windows child launch needs, without calling the system: UTF-8/UTF-16
 * conversion, quoting of each argument, a command line joined from those quoted arguments, a
 * splitter that undoes that quoting, the choice of application name, and a sorted environment
 * block. split_command_line is the inverse of command_line, and the tests check the two against
 * each other. environment_block keys every name through upper_ascii and then to_utf16, so an
 * override replaces an inherited name that differs only in a-z case. None of these functions keeps
 * state between calls.
 */
#include "vakri_sandbox/platform/windows/launch_inputs_windows.h"

#include <algorithm>
#include <map>

#include "base/utf8.h"

namespace vakri_sandbox::platform::windows {

namespace {

// Only a-z change; every other byte passes through, including UTF-8 lead and continuation bytes,
// so non-ASCII letters keep their case.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// True for "Cmd.Exe" and "cmd.exe", which differ only in ASCII case.
bool iequals_ascii(std::string_view a, std::string_view b) { return upper_ascii(a) == upper_ascii(b); }

}  // namespace

// Decodes one UTF-8 sequence at a time. A sequence that is truncated, overlong, a surrogate or
// above U+10FFFF becomes U+FFFD. For example "a\xff" "b" gives a, U+FFFD, b.
std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  // Each sequence of n bytes yields at most n UTF-16 units (4 bytes give 2), so this reserve is
  // always enough.
  out.reserve(s.size());
  std::size_t i = 0;
  // The bounds check keeps a sequence cut short at the end of the input from reading past it.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF && cont(1)) {
      // Lead bytes start at C2, so C0 and C1 overlong forms fall through to U+FFFD. For example,
      // C3 A9 gives (0x03<<6)|0x29 = 0xE9.
      cp = (b & 0x1Fu) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
      cp = (b & 0x0Fu) << 12 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6 |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
      // Rejects overlong three-byte forms and encoded surrogates, which cannot stand alone in
      // UTF-16.
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      cp = (b & 0x07u) << 18 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12 |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6 | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      len = 4;
      // An F4 lead byte can still decode above U+10FFFF, so the range is checked after decoding.
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    // Splits the code point into a surrogate pair. U+1F600 - 0x10000 = 0xF600, so the high unit is
    // D800+0x3D = D83D and the low unit is DC00+0x200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    // After a bad lead byte len is still 1, so decoding picks up again at the next byte.
    i += len;
  }
  return out;
}

// Joins a high and a following low surrogate into one code point; any other surrogate becomes
// U+FFFD. Each code point is appended through base::append_utf8.
std::string from_utf16(std::u16string_view s) {
  std::string out;
  auto put = [&](char32_t cp) { base::append_utf8(out, cp); };

  for (std::size_t i = 0; i < s.size(); ++i) {
    char16_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D<<10) + 0x200 = 0x1F600. The ++i then skips the low unit.
      put(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

// A non-empty argument with none of the listed characters is returned as it is, since unquoted
// backslashes are literal: "plain\path\" stays "plain\path\". The empty argument is quoted so that
// it still makes a token.
std::string quote_windows_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      // A run of backslashes is only counted here, because its meaning depends on the character
      // that follows it.
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are escapes: double them, then escape
      // the quote itself.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      // Backslashes not before a quote are literal and are copied once.
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote, backslashes would escape it.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

// Tokens are joined with one space: "prog" with {"a", "b c"} gives prog a "b c".
std::string command_line(std::string_view program, const std::vector<std::string>& arguments) {
  std::string line = quote_windows_arg(program);
  for (const auto& a : arguments) {
    line.push_back(' ');
    line += quote_windows_arg(a);
  }
  return line;
}

// The first token follows the program-name rule: a quote toggles grouping and backslashes stay
// literal. Later tokens follow the backslash and quote rules.
std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // Only space and tab separate tokens; a newline or vertical tab stays inside a token.
  auto blank = [&](std::size_t k) { return line[k] == ' ' || line[k] == '\t'; };
  {
    std::string program;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      if (line[i] == '"') {
        quoted = !quoted;
      } else if (!quoted && blank(i)) {
        break;
      } else {
        program.push_back(line[i]);
      }
    }
    // The program token is pushed even when it is empty, so the result always has at least one
    // element.
    out.push_back(program);
  }
  for (;;) {
    while (i < line.size() && blank(i)) ++i;
    if (i >= line.size()) break;
    std::string token;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(i))) {
      std::size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      // Before a quote, n backslashes give n/2 literal ones, and an odd n escapes the quote. For
      // example, three backslashes then a quote give one backslash and a quote.
      if (i < line.size() && line[i] == '"') {
        token.append(n / 2, '\\');
        if (n % 2 == 1) {
          token.push_back('"');
          ++i;
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          token.push_back('"');
          i += 2;
        } else {
          // An unescaped quote opens or closes grouping. A lone "" still pushes an empty token.
          quoted = !quoted;
          ++i;
        }
      } else {
        token.append(n, '\\');
        // Tested again because the backslash run may have ended at the end of the line or at an
        // unquoted blank.
        if (i < line.size() && (quoted || !blank(i))) token.push_back(line[i++]);
      }
    }
    out.push_back(std::move(token));
  }
  return out;
}

std::optional<std::string> application_name(std::string_view program, const EnvLookup& env) {
  // Any slash or backslash marks a path, which is returned without resolution.
  if (program.find_first_of("\\/") != std::string_view::npos) return std::string(program);
  if (!iequals_ascii(program, "cmd") && !iequals_ascii(program, "cmd.exe")) return std::nullopt;
  // An empty ComSpec is treated as unset and falls through to SystemRoot.
  if (auto spec = env("ComSpec"); spec && !spec->empty()) return spec;
  if (auto root = env("SystemRoot")) {
    std::string path = *root;
    // "D:\Win" becomes "D:\Win\System32\cmd.exe"; a root that already ends in a separator gets no
    // second one.
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path.push_back('\\');
    return path + "System32\\cmd.exe";
  }
  return std::nullopt;
}

std::optional<std::u16string> environment_block(const ChildCommand& command,
                                                const std::vector<std::pair<std::string, std::string>>& inherited) {
  // Keyed by the upper-cased name in UTF-16, which orders the entries the
  // way the system sorts an environment block.
  std::map<std::u16string, std::pair<std::string, std::string>> vars;
  // A later inherited name that matches an earlier one in upper case replaces it. The original
  // spelling is stored for the output.
  for (const auto& [name, value] : inherited) vars[to_utf16(upper_ascii(name))] = {name, value};
  const std::u16string handles_key = to_utf16(upper_ascii(TRUSTED_SECRET_HANDLES_ENV));
  for (const auto& o : command.environment) {
    auto key = to_utf16(upper_ascii(o.name));
    // Only the override is skipped; an inherited entry of that name stays, as the test expects.
    if (key == handles_key) continue;
    // A value replaces both the entry and its spelling, so an inherited "WINDIR" would be written
    // as "windir". A missing value removes the entry.
    if (o.value) vars[key] = {o.name, *o.value};
    else vars.erase(key);
  }
  // When every entry was removed the result is none, not a block made only of the final NUL.
  if (vars.empty()) return std::nullopt;
  std::u16string block;
  for (const auto& [key, nv] : vars) {
    // Written with the stored spelling; the upper-cased key only sets the order.
    block += to_utf16(nv.first);
    block.push_back(u'=');
    block += to_utf16(nv.second);
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  return block;
}

}  // namespace vakri_sandbox::platform::windows
