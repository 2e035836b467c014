/* The CPU-bound program of the simulator benchmark: what firmware spends its
 * time on (a checksum over a buffer, sorting, copying, a table hash, small
 * function calls), repeated a fixed number of rounds. It returns a checksum
 * of all rounds, so that two runs can be seen to have computed the same. */
#include <stdint.h>

#define ROUNDS 30000u

static uint32_t buffer[64];
static uint32_t sorted[64];

static uint32_t __attribute__((noinline)) xorshift(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

/* CRC-32 (reflected, polynomial 0xEDB88320), bit by bit. */
static uint32_t __attribute__((noinline)) crc32(const uint8_t *p, uint32_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (unsigned k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

static void __attribute__((noinline)) copy_words(uint32_t *dst, const uint32_t *src, uint32_t n) {
  for (uint32_t i = 0; i < n; i += 4) {
    dst[i] = src[i];
    dst[i + 1] = src[i + 1];
    dst[i + 2] = src[i + 2];
    dst[i + 3] = src[i + 3];
  }
}

static void __attribute__((noinline)) insertion_sort(uint32_t *a, uint32_t n) {
  for (uint32_t i = 1; i < n; ++i) {
    uint32_t v = a[i], j = i;
    for (; j > 0 && a[j - 1] > v; --j) a[j] = a[j - 1];
    a[j] = v;
  }
}

/* FNV-1a over the bytes of a word: multiplies. */
static uint32_t hash(uint32_t h, uint32_t v) {
  for (unsigned k = 0; k < 4; ++k) h = (h ^ ((v >> (8 * k)) & 0xFFu)) * 16777619u;
  return h;
}

uint32_t workload(void) {
  uint32_t seed = 1, sum = 2166136261u;
  for (uint32_t round = 0; round < ROUNDS; ++round) {
    for (uint32_t i = 0; i < 64; ++i) buffer[i] = seed = xorshift(seed);
    sum = hash(sum, crc32((const uint8_t *)buffer, 64));
    copy_words(sorted, buffer, 64);
    insertion_sort(sorted, 32);
    sum = hash(sum, sorted[0] ^ sorted[31] ^ sorted[32]);
  }
  return sum;
}
