// The program's entry: varnolt DATE [MAILDIR [USER@WORKGROUP@DOMAIN]].
#include "engine/engine.h"
#include "purge/purge.h"

int main(int argc, char** argv) {
  // The purge prints a removal only once its hold has committed and checks
  // every commit, so the changes of a hold may wait for its commit.
  db_group_commit(true);
  return purge_main(argc, argv);
}
