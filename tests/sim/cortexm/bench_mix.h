// A CoreMark-like mix of work, the same source in the host tests and in the bench_mix image: list
// operations (find, reverse, insertion sort on a linked list in an array), a matrix product
// with additions, a state machine that scans a text of numbers, and a CRC-16 over all the
// results. iteration() returns that CRC, so the host can check the image's answer.
#pragma once
#include <cstdint>

namespace mix {

constexpr int kNodes = 32, kN = 8;

struct Node {
  std::int16_t value;
  std::int16_t next;  // index, -1 at the end
};

inline std::uint16_t crc16(std::uint16_t crc, std::uint16_t data) {
  for (int i = 0; i < 16; ++i) {
    const bool x = ((crc ^ data) & 1) != 0;
    data >>= 1;
    crc = static_cast<std::uint16_t>(x ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  return crc;
}

inline std::int16_t list_work(Node* n, std::uint32_t seed) {
  for (int i = 0; i < kNodes; ++i) {
    n[i].value = static_cast<std::int16_t>((seed * 1103515245u + 12345u * (i + 1)) >> 20);
    n[i].next = static_cast<std::int16_t>(i + 1 < kNodes ? i + 1 : -1);
  }
  // Reverse.
  std::int16_t head = 0, prev = -1;
  while (head >= 0) {
    const std::int16_t nx = n[head].next;
    n[head].next = prev;
    prev = head;
    head = nx;
  }
  head = prev;
  // Insertion sort by value.
  std::int16_t sorted = -1;
  while (head >= 0) {
    const std::int16_t cur = head;
    head = n[head].next;
    if (sorted < 0 || n[cur].value < n[sorted].value) {
      n[cur].next = sorted;
      sorted = cur;
    } else {
      std::int16_t p = sorted;
      while (n[p].next >= 0 && n[n[p].next].value <= n[cur].value) p = n[p].next;
      n[cur].next = n[p].next;
      n[p].next = cur;
    }
  }
  // Find a few values.
  std::int16_t found = 0;
  for (int k = 0; k < 4; ++k) {
    const std::int16_t want = n[(k * 7) % kNodes].value;
    for (std::int16_t p = sorted; p >= 0; p = n[p].next)
      if (n[p].value == want) {
        found = static_cast<std::int16_t>(found + p);
        break;
      }
  }
  return static_cast<std::int16_t>(found ^ n[sorted].value);
}

inline std::int32_t matrix_work(std::int16_t (*a)[kN], std::int16_t (*b)[kN], std::int32_t (*c)[kN], std::int16_t k) {
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j < kN; ++j) a[i][j] = static_cast<std::int16_t>(a[i][j] + k);
  std::int32_t sum = 0;
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j < kN; ++j) {
      std::int32_t acc = 0;
      for (int x = 0; x < kN; ++x) acc += static_cast<std::int32_t>(a[i][x]) * b[x][j];
      c[i][j] = acc;
      sum += acc > 1000 ? acc >> 2 : acc;
    }
  return sum;
}

inline std::uint32_t state_work(const char* text) {
  enum State { Start, Int, Frac, Exp, Bad } s = Start;
  std::uint32_t counts[5] = {};
  for (const char* p = text;; ++p) {
    const char ch = *p;
    if (ch == ',' || ch == 0) {
      ++counts[s];
      s = Start;
      if (ch == 0) break;
      continue;
    }
    const bool digit = ch >= '0' && ch <= '9';
    switch (s) {
      case Start: s = digit || ch == '-' ? Int : Bad; break;
      case Int: s = digit ? Int : ch == '.' ? Frac : ch == 'e' ? Exp : Bad; break;
      case Frac: s = digit ? Frac : ch == 'e' ? Exp : Bad; break;
      case Exp: s = digit || ch == '-' ? Exp : Bad; break;
      case Bad: break;
    }
  }
  return counts[1] + 3 * counts[2] + 5 * counts[3] + 7 * counts[4];
}

struct Data {
  Node nodes[kNodes];
  std::int16_t a[kN][kN], b[kN][kN];
  std::int32_t c[kN][kN];
};

inline void init(Data& d) {
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j < kN; ++j) {
      d.a[i][j] = static_cast<std::int16_t>((i * 3 + j) % 11 - 5);
      d.b[i][j] = static_cast<std::int16_t>((i + j * 5) % 7 - 3);
    }
}

inline const char kText[] = "12,-7,3.25,1e5,x9,42,0.5e-3,--1,77.7,8e,100,3.,9x,-0.25,6e-2,5";

inline std::uint16_t iteration(Data& d, std::uint32_t i, std::uint16_t crc) {
  crc = crc16(crc, static_cast<std::uint16_t>(list_work(d.nodes, i)));
  crc = crc16(crc, static_cast<std::uint16_t>(matrix_work(d.a, d.b, d.c, static_cast<std::int16_t>(i & 3))));
  crc = crc16(crc, static_cast<std::uint16_t>(state_work(kText)));
  return crc;
}

}  // namespace mix
