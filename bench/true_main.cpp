// The program the start-cost figure starts on both sides (bare and as a
// job): it only returns. Linked statically, so that a start is the fork and
// the exec and not the loading of shared libraries.
int main() { return 0; }
