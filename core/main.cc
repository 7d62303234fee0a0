// korvex: the FidoNet mailer.
#include <cstdio>

int main(int argc, char** argv) {
  std::printf("\n\n\nKorvex 2604.NT\n");
  return 0;
}
