// A static library standing between the resources and the program, as the
// GUI's libraries do. Nothing in the program refers to it.
int KavrixResourcesChainAnchor() { return 0; }
