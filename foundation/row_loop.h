// CINNA_ROW_LOOP marks a whole-row loop written for the vectoriser: it is
// built twice, for AVX2 and for the baseline, and the loader picks one for
// the processor.  The same integer operations either way, so the same
// bytes.  Only with g++ on x86-64 outside the sanitizer builds; elsewhere
// the plain loop.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define CINNA_ROW_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define CINNA_ROW_LOOP
#endif
