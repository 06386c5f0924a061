// The program's entry: varnolt DATE [MAILDIR [USER@WORKGROUP@DOMAIN]].
#include "purge/purge.h"

int main(int argc, char** argv) { return purge_main(argc, argv); }
