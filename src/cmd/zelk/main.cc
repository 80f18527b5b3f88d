#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("usage: zelk [command] [flags]\n", stderr);
  return 2;
}
