// norvawp: the worker process. The main service starts it, without
// arguments, for the tasks it hands to workers.
#include "wp/processentry.h"

int main() { return Tarsk::WP::WorkerMain(); }
