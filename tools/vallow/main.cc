#include <cstdio>

int main() {
  std::puts("Tools to manage Vallow database.");
  return 0;
}
