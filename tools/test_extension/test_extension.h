// vondle_test_extension: plays the PHP extension's side of the shared block
// from another process, for the agent's tests and by hand.
//
//   vondle_test_extension --key K [--create] [--mode 0660] [--group G]
//                         [--as-user NAME] COMMAND [ARGS]
//
// Without --create the objects must exist (the extension only opens them,
// and refuses a lock object the agent has not initialised yet); with it the
// tool creates what is missing and initialises the lock, as the agent does.
// --as-user switches to that account (group and user) before anything else;
// it needs root.
//
// The tool locks as the extension does, with the C library's robust mutex
// calls (pthread_mutex_lock, _trylock, _unlock, _consistent).
//
// Commands (each takes the block's lock, waiting for it, around its change):
//   open                       open (or create) and exit
//   set-counts M H S D K       ActiveStat in block order: methods, HTTP
//                              calls, SQL, connections, sockets
//   add-requests N RATE [MS]   N finished requests, RATE per second, each
//                              satisfied with MS (default 10) ms of response
//   hold [MS]                  take the lock, print "held", keep it MS ms
//                              (default: until killed), release
//   die-holding                take the lock, print "held", die by SIGKILL
//   poison                     leave the lock not recoverable (a child dies
//                              holding it; this process takes it over and
//                              releases it without marking it consistent)
//   trylock                    pthread_mutex_trylock once, print
//                              "trylock=0|EBUSY|EOWNERDEAD|ENOTRECOVERABLE",
//                              give back what it took (consistent first)
//   print                      the block's fields, one "Name=value" each
//
// Exit status: 0 done, 2 usage, 3 the objects could not be opened, 4 the
// lock failed.
#pragma once

namespace vondle::testext {

int Run(int argc, char** argv);

}  // namespace vondle::testext
