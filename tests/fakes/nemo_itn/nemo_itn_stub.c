/* A stand-in for a NeMo-style inverse-text-normalisation engine, built as
 * shared libraries that a test loads into its global symbol space. Each
 * answer shows which entry point produced it: "N(text)" from nemo_normalize,
 * "S(text)" from nemo_normalize_sentence, "M<span>(text)" from the max-span
 * entry. A rule whose spoken text equals the whole input answers with its
 * written text. Flavours (one per library):
 *   NEMO_STUB_FULL      all nine entry points
 *   NEMO_STUB_MINIMAL   only the three required ones
 *   NEMO_STUB_NULL      the required ones and the sentence entry, all
 *                       answering null
 *   NEMO_STUB_PARTIAL   nemo_normalize and nemo_free_string only
 * nemo_stub_outstanding() counts answers handed out and not yet freed.
 * Plain C, so that the library unloads cleanly on dlclose. */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_RULES 16

static int outstanding;

int nemo_stub_outstanding(void) { return outstanding; }

void nemo_free_string(char* text) {
  if (text) --outstanding;
  free(text);
}

#if defined(NEMO_STUB_NULL)

char* nemo_normalize(const char* text) { (void)text; return NULL; }
const char* nemo_version(void) { return NULL; }
char* nemo_normalize_sentence(const char* text) { (void)text; return NULL; }

#else

static char* answer(const char* prefix, const char* text) {
  size_t size = strlen(prefix) + strlen(text) + 3;
  char* result = malloc(size);
  snprintf(result, size, "%s(%s)", prefix, text);
  ++outstanding;
  return result;
}

#if defined(NEMO_STUB_FULL)
static char spokenRules[MAX_RULES][64];
static char writtenRules[MAX_RULES][64];
static int ruleTotal;

static char* fromRule(const char* text) {
  for (int i = 0; i < ruleTotal; ++i) {
    if (strcmp(spokenRules[i], text) == 0) {
      ++outstanding;
      return strdup(writtenRules[i]);
    }
  }
  return NULL;
}
#else
static char* fromRule(const char* text) { (void)text; return NULL; }
#endif

char* nemo_normalize(const char* text) {
  char* ruled = fromRule(text);
  return ruled ? ruled : answer("N", text);
}

#if !defined(NEMO_STUB_PARTIAL)
const char* nemo_version(void) { return "stub-1.0"; }
#endif

#if defined(NEMO_STUB_FULL)
char* nemo_normalize_sentence(const char* text) {
  char* ruled = fromRule(text);
  return ruled ? ruled : answer("S", text);
}

char* nemo_normalize_sentence_with_max_span(const char* text, uint32_t span) {
  char prefix[32];
  snprintf(prefix, sizeof prefix, "M%u", (unsigned)span);
  return answer(prefix, text);
}

void nemo_add_rule(const char* spoken, const char* written) {
  if (ruleTotal == MAX_RULES) return;
  snprintf(spokenRules[ruleTotal], sizeof spokenRules[0], "%s", spoken);
  snprintf(writtenRules[ruleTotal], sizeof writtenRules[0], "%s", written);
  ++ruleTotal;
}

int32_t nemo_remove_rule(const char* spoken) {
  for (int i = 0; i < ruleTotal; ++i) {
    if (strcmp(spokenRules[i], spoken) == 0) {
      memmove(spokenRules[i], spokenRules[i + 1], sizeof spokenRules[0] * (size_t)(ruleTotal - i - 1));
      memmove(writtenRules[i], writtenRules[i + 1], sizeof writtenRules[0] * (size_t)(ruleTotal - i - 1));
      --ruleTotal;
      return 1;
    }
  }
  return 0;
}

void nemo_clear_rules(void) { ruleTotal = 0; }

uint32_t nemo_rule_count(void) { return (uint32_t)ruleTotal; }
#endif

#endif
