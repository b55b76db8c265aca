// A small program over the base library that the run command starts until the example guest exists.
#include "zv/array.h"
#include "zv/mem.h"

#include <stdio.h>

int main() {
  ZVAnyArray numbers = {};
  for (u64 i = 0; i < 1000; i++) {
    u64* slot = (u64*)ZVAnyArrayAlloc(&numbers, sizeof(u64), &gZVMemGPA, 1);
    if (!slot) return 1;
    *slot = i * i;
  }
  u64 sum = 0;
  for (u64 i = 0; i < numbers.len; i++) sum += ((u64*)numbers.ptr)[i];
  ZVAnyArrayFree(&numbers, sizeof(u64), &gZVMemGPA);
  printf("smoke: %llu squares summed to %llu\nsmoke: ok\n", (unsigned long long)1000,
         (unsigned long long)sum);
  return 0;
}
