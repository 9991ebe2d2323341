// PRandom: a 32-bit pseudo-random generator with a process-wide instance.
//
// Each object is an independent generator started from its seed; the static
// Number operations draw from one shared generator, seeded from the system's
// entropy source on first use, under a lock (safe from any thread).
#pragma once

#include <ptlib/object.h>

#include <cstdint>
#include <random>

class PRandom {
 public:
  // A generator seeded from the system's entropy source.
  PRandom();
  // A generator with a fixed seed: the same seed gives the same sequence.
  explicit PRandom(DWORD seed);

  void SetSeed(DWORD seed);

  // The next 32-bit number.
  unsigned Generate();
  // A number from 0 to maximum, both included.
  unsigned Generate(unsigned maximum);
  // A number from minimum to maximum, both included (the bounds may be given
  // in either order).
  unsigned Generate(unsigned minimum, unsigned maximum);
  operator unsigned() { return Generate(); }

  // The same from the process-wide generator.
  static unsigned Number();
  static unsigned Number(unsigned maximum);
  static unsigned Number(unsigned minimum, unsigned maximum);

 private:
  std::mt19937 m_engine;
};
