/*
 * Turns body bytes into UTF-8 in two steps: a label is looked up in a table of encoding names,
 * then decode_text picks a decoder for that name. UTF-8, UTF-16, x-user-defined and ISO-8859-16
 * have decoders called directly, the replacement encoding gives a fixed answer, and the remaining
 * encodings go through an ICU converter named in a second table. The two tables are joined by
 * exact spelling, so an encoding name has to read the same in both and in decode_text's
 * comparisons. charset_of_content_type only extracts a label and does not check that it is known.
 */
#include "base/src/net/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <array>
#include <cstdint>
#include <vector>

#include "base/src/ascii_case.hpp"
#include "base/src/text.hpp"

namespace korvend::net {

namespace {

// One row of the lookup. Labels are stored in lower case because encoding_for_label folds its
// input before comparing, so a row with a capital letter would not match. Both views point at
// string literals, which live for the whole program.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// The label table of the Encoding Standard.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"},
    {"cp866", "IBM866"},
    {"csibm866", "IBM866"},
    {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso88592", "ISO-8859-2"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso88593", "ISO-8859-3"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso88594", "ISO-8859-4"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"cyrillic", "ISO-8859-5"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"},
    {"asmo-708", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso88598", "ISO-8859-8"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso885910", "ISO-8859-10"},
    {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"},
    {"iso_8859-15", "ISO-8859-15"},
    {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"},
    {"iso-8859-11", "windows-874"},
    {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"},
    {"tis-620", "windows-874"},
    {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"},
    {"windows-1250", "windows-1250"},
    {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"windows-1251", "windows-1251"},
    {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"},
    {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"windows-1253", "windows-1253"},
    {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"csisolatin5", "windows-1254"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"},
    {"iso8859-9", "windows-1254"},
    {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"l5", "windows-1254"},
    {"latin5", "windows-1254"},
    {"windows-1254", "windows-1254"},
    {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"windows-1255", "windows-1255"},
    {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"windows-1256", "windows-1256"},
    {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"windows-1257", "windows-1257"},
    {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"windows-1258", "windows-1258"},
    {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"},
    {"csgb2312", "GBK"},
    {"csiso58gb231280", "GBK"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"iso-ir-58", "GBK"},
    {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"cn-big5", "Big5"},
    {"csbig5", "Big5"},
    {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"euc-jp", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"},
    {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"},
    {"csksc56011987", "EUC-KR"},
    {"euc-kr", "EUC-KR"},
    {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"},
    {"hz-gb-2312", "replacement"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-kr", "replacement"},
    {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"},
    {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"},
    {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// The ICU converter closest to each legacy encoding of the standard.
struct IcuName {
  std::string_view encoding;
  const char* converter;
};
// Rows exist for encodings that decode_text does not handle itself. Some converters differ in name
// from the encoding: GBK is read with the gb18030 converter, which covers a superset of it, and
// ISO-8859-8-I shares the ISO-8859-8 converter because the two differ in text direction and not in
// byte mapping.
constexpr IcuName kIcuNames[] = {
    {"IBM866", "ibm-866"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},
    {"macintosh", "macintosh"},
    {"windows-874", "windows-874-2000"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"GBK", "gb18030"},
    {"gb18030", "gb18030"},
    {"Big5", "Big5-HKSCS"},
    {"EUC-JP", "EUC-JP"},
    {"ISO-2022-JP", "ISO-2022-JP"},
    {"Shift_JIS", "windows-31j"},
    {"EUC-KR", "windows-949"},
};

// ISO-8859-16 from 0xA0 up (ICU ships no converter for it); below 0xA0 the
// bytes are their own code points.
constexpr std::array<char16_t, 96> kIso8859_16High = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_code_point(std::string& out, char32_t c) { text::append_utf8(out, c); }

// Decodes unit by unit and joins surrogate pairs; an unpaired surrogate or a leftover byte becomes
// one U+FFFD, so there is no failure result.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  // Reads bytes i and i + 1 without a bounds check, so each use has to follow a test that i + 1 is
  // below the size. The casts to unsigned char keep a negative char from spreading its sign bits
  // over the other half of the unit.
  auto unit = [&](size_t i) -> char16_t {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? static_cast<char16_t>(b0 << 8 | b1) : static_cast<char16_t>(b1 << 8 | b0);
  };
  size_t i = 0;
  while (i + 1 < bytes.size()) {
    char16_t u = unit(i);
    i += 2;
    if (u < 0xD800 || u > 0xDFFF) {
      append_code_point(out, u);
    } else if (u <= 0xDBFF && i + 1 < bytes.size() && unit(i) >= 0xDC00 && unit(i) <= 0xDFFF) {
      // Each half carries ten bits, the lead the upper ones. For D83D DE00 this is 0x10000 + (0x3D
      // << 10) + 0x200 = 0x10000 + 0xF400 + 0x200 = 0x1F600.
      char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i) - 0xDC00);
      i += 2;
      append_code_point(out, c);
    } else {
      // An unpaired surrogate; the unit after a lone lead is read again.
      out.append(kReplacement);
    }
  }
  if (i < bytes.size()) out.append(kReplacement);  // odd trailing byte
  return out;
}

// ASCII stays as it is and the upper half moves into the private use area: 0x80 becomes U+F780 and
// 0xFF becomes U+F7FF, so the original byte can be recovered from the low eight bits.
std::string decode_x_user_defined(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) append_code_point(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
  return out;
}

std::string decode_iso_8859_16(std::string_view bytes) {
  std::string out;
  // The table starts at 0xA0, so 0xA4 reads index 4, U+20AC, and 0xFF reads index 95, the last of
  // the 96 entries.
  for (unsigned char b : bytes) append_code_point(out, b < 0xA0 ? b : kIso8859_16High[b - 0xA0]);
  return out;
}

// ICU's own substitute for single-byte code pages is U+001A; the standard
// wants U+FFFD for every malformed or unmapped sequence.
void substitute_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                     UConverterCallbackReason reason, UErrorCode* err) {
  // Reasons beyond UCNV_IRREGULAR report that the converter is being reset, closed or cloned;
  // there is no bad input then and nothing to substitute.
  if (reason > UCNV_IRREGULAR) return;
  static const UChar kFffd = 0xFFFD;
  *err = U_ZERO_ERROR;
  // The error that led to this call was cleared first, because this write does nothing while err
  // holds a failure, and the conversion would stop at the bad sequence.
  ucnv_cbToUWriteUChars(args, &kFffd, 1, 0, err);
}

// Goes from bytes to UTF-16 and from there to UTF-8, each step into a buffer sized for the worst
// case so that no second pass is needed. nullopt means the input is over the size limit, the
// converter could not be opened, or ICU reported a failure. Malformed input is not such a failure,
// because the callback replaces it.
std::optional<std::string> decode_with_icu(std::string_view bytes, const char* converter) {
  // ICU counts in int32_t; bodies are capped far below this.
  if (bytes.size() > (size_t{1} << 28)) return std::nullopt;
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(converter, &err);
  if (U_FAILURE(err) || cnv == nullptr) return std::nullopt;
  // A failure here stays in err, ucnv_toUChars returns at once when given a failed err, and the
  // check after ucnv_close catches both.
  ucnv_setToUCallBack(cnv, &substitute_fffd, nullptr, nullptr, nullptr, &err);
  // No encoding of the table yields more than two UTF-16 units per byte.
  std::vector<UChar> units(bytes.size() * 2 + 16);
  // The 16 spare units keep the buffer non-empty for an empty body and leave room for the
  // terminating NUL that ICU writes when it fits.
  int32_t length = ucnv_toUChars(cnv, units.data(), static_cast<int32_t>(units.size()),
                                 bytes.data(), static_cast<int32_t>(bytes.size()), &err);
  // Closed before the error check so that neither outcome leaks the converter.
  ucnv_close(cnv);
  if (U_FAILURE(err)) return std::nullopt;
  // A UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair takes four for its two units.
  // At the input limit of 2^28 bytes, length is at most 2^29 + 16, which makes this size at most
  // 1,610,612,788 and still within int32_t.
  std::string out(static_cast<size_t>(length) * 3 + 4, '\0');
  int32_t written = 0;
  err = U_ZERO_ERROR;
  // Unpaired surrogates, which the variant without a substitute would reject as an error, come out
  // as U+FFFD.
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units.data(), length,
                     0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  out.resize(static_cast<size_t>(written));
  return out;
}

// Narrower than isspace, which also accepts vertical tab, and independent of the locale.
bool is_ascii_white_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_white_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Folds and trims the label into a temporary key, then scans the table in order. The view returned
// belongs to the table and not to the key, so it stays valid after the return. An empty label
// matches no row.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  std::string key = text::ascii_lowercase(trim_ascii(label));
  for (const Label& entry : kLabels) {
    if (entry.label == key) return entry.encoding;
  }
  return std::nullopt;
}

// Checks the media type before the first semicolon, then walks the parameters until one is named
// charset. The value is returned with no check against the label table, and an empty value comes
// back as an empty string, not as nullopt.
std::optional<std::string> charset_of_content_type(std::string_view content_type) {
  size_t semicolon = content_type.find(';');
  std::string_view essence = trim_ascii(content_type.substr(0, semicolon));
  size_t slash = essence.find('/');
  // Needs text on both sides of the slash: text/plain passes, while nonsense, /plain and text/ are
  // refused together with their parameters.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == essence.size()) {
    return std::nullopt;
  }
  while (semicolon != std::string_view::npos) {
    content_type.remove_prefix(semicolon + 1);
    // The offset is relative to the shortened view, and it is found before the continue statements
    // below so that skipping a parameter still moves the loop forward.
    semicolon = content_type.find(';');
    std::string_view param = trim_ascii(content_type.substr(0, semicolon));
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!text::equals_ignore_ascii_case(trim_ascii(param.substr(0, eq)), "charset")) continue;
    std::string_view value = trim_ascii(param.substr(eq + 1));
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

std::string decode_text(std::string_view bytes, std::string_view label) {
  std::string_view encoding = encoding_for_label(label).value_or("UTF-8");
  // The three marks start with different bytes, so their order does not matter. The mark has to be
  // removed here, or it would be decoded as U+FEFF at the start of the text.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    encoding = "UTF-8";
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE")) {
    encoding = "UTF-16LE";
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    encoding = "UTF-16BE";
    bytes.remove_prefix(2);
  }
  if (encoding == "UTF-8") return text::utf8_lossy(bytes);
  if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
  if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
  if (encoding == "x-user-defined") return decode_x_user_defined(bytes);
  if (encoding == "ISO-8859-16") return decode_iso_8859_16(bytes);
  // The replacement encoding stands for labels that are unsafe to decode.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(kReplacement);
  for (const IcuName& name : kIcuNames) {
    if (name.encoding != encoding) continue;
    // nullopt leads to the byte-by-byte fallback below, also for a body over the size limit and
    // not only for a missing converter.
    if (std::optional<std::string> decoded = decode_with_icu(bytes, name.converter)) {
      return std::move(*decoded);
    }
    break;
  }
  // A converter missing from this ICU build: keep what is plain ASCII.
  std::string out;
  // Works on bytes, not characters: the EUC-KR pair B0 A1 gives two replacement marks here, where
  // the converter would give one letter.
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.append(kReplacement);
    }
  }
  return out;
}

}  // namespace korvend::net
