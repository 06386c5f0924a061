// varnolt-export: see tools/export.h.
#include "tools/export.h"

int main(int argc, char** argv) { return export_main(argc, argv); }
