#include "app/channel.h"
#include "app/leadingnumber.h"
#include "fuzzcheck.h"

#include <QString>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <memory>
#include <string>

namespace {

bool isAsciiDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

bool isHexDigit(char16_t c)
{
    return isAsciiDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

QString withoutBlanks(QStringView text)
{
    QString s;
    for (QChar c : text)
        if (c != u' ' && c != u'\t' && c != u'\n')
            s.append(c);
    return s;
}

// strtod in the C locale rounds correctly and saturates on overflow: an
// independent reading of the decimal prefix to compare against.
double referenceDecimal(const QString& s)
{
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    std::string prefix;
    qsizetype i = 0;
    auto at = [&](qsizetype k) { return k < s.size() ? s[k].unicode() : u'\0'; };
    if (at(i) == u'+' || at(i) == u'-')
        prefix += char(at(i++));
    bool digits = false;
    while (isAsciiDigit(at(i))) {
        prefix += char(at(i++));
        digits = true;
    }
    if (at(i) == u'.') {
        prefix += char(at(i++));
        while (isAsciiDigit(at(i))) {
            prefix += char(at(i++));
            digits = true;
        }
    }
    if (!digits)
        return 0;
    if (at(i) == u'e' || at(i) == u'E') {
        qsizetype j = i + 1;
        if (at(j) == u'+' || at(j) == u'-')
            ++j;
        if (isAsciiDigit(at(j))) {
            while (i < j)
                prefix += char(at(i++));
            while (isAsciiDigit(at(i)))
                prefix += char(at(i++));
        }
    }
    return strtod_l(prefix.c_str(), nullptr, c);
}

void check(QStringView text)
{
    const QString shown = text.toString();
    const double value = LeadingNumber(text);
    FUZZ_CHECK(!std::isnan(value), shown);

    const ChannelMode mode = ChannelModeOf(text);
    FUZZ_CHECK((mode == ChannelMode::Paired) == (value >= 24), shown);

    const QString s = withoutBlanks(text);
    const char16_t first = s.isEmpty() ? u'\0' : s[0].unicode();
    const bool mayStart =
        isAsciiDigit(first) || first == u'+' || first == u'-' || first == u'.' || first == u'&';
    if (!mayStart) {
        FUZZ_CHECK(value == 0, shown);
        return;
    }

    if (first != u'&') {
        const double expected = referenceDecimal(s);
        FUZZ_CHECK(value == expected, shown);
        return;
    }

    // &H / &O: a whole number, never negative. Up to 52 significant bits the
    // double holds it exactly, so it must equal the integer reading.
    FUZZ_CHECK(value >= 0 && value == std::floor(value), shown);
    const char16_t radix = s.size() >= 2 ? s[1].unicode() : u'\0';
    const bool hex = radix == u'h' || radix == u'H';
    const bool oct = radix == u'o' || radix == u'O';
    if (!hex && !oct) {
        FUZZ_CHECK(value == 0, shown);
        return;
    }
    std::string digits;
    for (qsizetype i = 2; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        if (hex ? !isHexDigit(c) : !(c >= u'0' && c <= u'7'))
            break;
        if (digits.empty() && c == u'0')
            continue;
        digits += char(c);
    }
    if (digits.size() <= (hex ? 13u : 17u)) {
        const unsigned long long exact =
            std::strtoull(digits.empty() ? "0" : digits.c_str(), nullptr, hex ? 16 : 8);
        FUZZ_CHECK(value == double(exact), shown);
    }
}

// Checks the text as a view over exactly its own characters, so a read past the
// end of the view lands outside the allocation and ASan reports it.
void checkExact(const char16_t* chars, qsizetype n)
{
    std::unique_ptr<char16_t[]> own(new char16_t[n > 0 ? n : 1]);
    if (n > 0)
        std::memcpy(own.get(), chars, size_t(n) * sizeof(char16_t));
    check(QStringView(own.get(), n));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A channel count box holds a few characters; very long texts add nothing.
    if (size > 4096)
        return -1;
    const QString utf8 = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    checkExact(reinterpret_cast<const char16_t*>(utf8.utf16()), utf8.size());

    // The raw bytes as UTF-16 reach characters UTF-8 cannot (lone surrogates).
    QString utf16(qsizetype(size / 2), Qt::Uninitialized);
    std::memcpy(utf16.data(), data, size / 2 * 2);
    checkExact(reinterpret_cast<const char16_t*>(utf16.utf16()), utf16.size());
    return 0;
}
