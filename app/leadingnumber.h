#pragma once

#include <QStringView>

// Reads the number that begins a text, the way the channel count box is read:
// blanks, tabs and line feeds are ignored wherever they stand, "&H" and "&O"
// introduce hexadecimal and octal whole numbers, and a text without a leading
// digit is 0.
double LeadingNumber(QStringView text);
