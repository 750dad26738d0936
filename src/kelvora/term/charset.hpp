#pragma once
// Which characters the operator's terminal can show: UTF-8, or ASCII only.

#include <string>
#include <string_view>

namespace kelvora::term {

enum class Charset { Utf8, Ascii };

/// The character set a locale setting names: the first of LC_ALL, LC_CTYPE and LANG that is
/// set and not empty decides, as the C library does. Only a UTF-8 codeset ("C.UTF-8",
/// "en_GB.utf8", "de_DE.UTF-8@euro") means UTF-8; "C", "POSIX", a locale without codeset and
/// no setting at all mean the C locale, whose character set is ASCII.
Charset charset_from_locale(std::string_view lc_all, std::string_view lc_ctype, std::string_view lang);
/// The same, read from this process's environment.
Charset locale_charset();

/// `text` with the typographic decoration this program prints (box lines, check marks, dashes,
/// arrows, ellipses, bullets) replaced by ASCII look-alikes. Every other character, names
/// and values from the clouds included, is left as it is.
std::string ascii_decoration(std::string_view text);

}  // namespace kelvora::term
