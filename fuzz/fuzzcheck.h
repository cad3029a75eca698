#pragma once

#include <QString>

#include <cstdio>
#include <cstdlib>

// An invariant that does not hold aborts, so libFuzzer stores the input as a
// crash artifact; the message says which invariant and on what text.
#define FUZZ_CHECK(condition, text)                                                                \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n  on: \"%s\"\n", __FILE__,          \
                         __LINE__, #condition, qUtf8Printable(QString(text).toHtmlEscaped()));     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)
