#include "app/leadingnumber.h"

#include <QString>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace {

bool isDigitIn(QChar c, int base)
{
    const char16_t u = c.unicode();
    if (base == 8)
        return u >= u'0' && u <= u'7';
    if (u >= u'0' && u <= u'9')
        return true;
    return base == 16 && ((u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F'));
}

double radixNumber(const QString& s, qsizetype from, int base)
{
    double value = 0;
    for (qsizetype i = from; i < s.size() && isDigitIn(s[i], base); ++i)
        value = value * base +
                (s[i].isDigit() ? s[i].digitValue() : s[i].toLower().unicode() - u'a' + 10);
    return value;
}

// For a number text out of the double range: whether it is out of range for
// being too small. The sign of the exponent alone does not tell ("0.000…1"
// underflows without one, "1000…0E-10" overflows with one); the place of the
// first non-zero digit, moved by the exponent, does.
bool belowOne(const std::string& buf)
{
    const std::size_t e = buf.find('E');
    const std::size_t end = e == std::string::npos ? buf.size() : e;
    const std::size_t point = std::min(buf.find('.'), end);
    const std::size_t first = buf.find_first_of("123456789");
    if (first >= end)
        return true; // all zeros
    long long place = first < point ? (long long)(point - first) - 1 : -(long long)(first - point);
    if (e != std::string::npos) {
        long long exponent = 0;
        for (std::size_t k = e + 1; k < buf.size(); ++k)
            if (buf[k] >= '0' && buf[k] <= '9')
                exponent = std::min(exponent * 10 + (buf[k] - '0'), 1000000000LL);
        place += buf[e + 1] == '-' ? -exponent : exponent;
    }
    return place < 0;
}

} // namespace

double LeadingNumber(QStringView text)
{
    QString s;
    s.reserve(text.size());
    for (QChar c : text)
        if (c != u' ' && c != u'\t' && c != u'\n')
            s.append(c);

    if (s.size() >= 2 && s[0] == u'&') {
        const QChar r = s[1].toUpper();
        if (r == u'H')
            return radixNumber(s, 2, 16);
        if (r == u'O')
            return radixNumber(s, 2, 8);
        return 0;
    }

    // Collect the longest prefix that forms sign, digits, one point, exponent;
    // from_chars reads it the same in every locale (the point is the only separator).
    std::string buf;
    qsizetype i = 0;
    auto at = [&](qsizetype k) { return k < s.size() ? s[k].unicode() : u'\0'; };
    if (at(i) == u'+' || at(i) == u'-')
        buf += char(s[i++].unicode());
    bool digits = false, point = false;
    for (;; ++i) {
        const char16_t c = at(i);
        if (c >= u'0' && c <= u'9') {
            digits = true;
        } else if (c == u'.' && !point) {
            point = true;
        } else {
            break;
        }
        buf += char(c);
    }
    if (!digits)
        return 0;
    const char16_t e = at(i);
    if (e == u'E' || e == u'e') {
        qsizetype j = i + 1;
        std::string exp = "E";
        if (at(j) == u'+' || at(j) == u'-')
            exp += char(at(j++));
        if (at(j) >= u'0' && at(j) <= u'9') {
            while (at(j) >= u'0' && at(j) <= u'9')
                exp += char(at(j++));
            buf += exp;
        }
    }
    double v = 0;
    const char* first = buf.c_str() + (buf[0] == '+' ? 1 : 0);
    const auto [ptr, ec] = std::from_chars(first, buf.c_str() + buf.size(), v);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
        // Too large a magnitude saturates; too small a one is zero.
        const bool negative = buf[0] == '-';
        return belowOne(buf) ? 0.0 : (negative ? -HUGE_VAL : HUGE_VAL);
    }
    return v;
}
