#include "purge/purge.h"

int purge_main(int, char**) { return 9; }
