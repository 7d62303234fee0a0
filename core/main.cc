// korvex: the FidoNet mailer.
#include "core/lifecycle.h"

int main(int argc, char** argv) { return korvex::korvex_main(argc, argv); }
