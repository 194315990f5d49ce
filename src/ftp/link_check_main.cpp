// The program of the folder link checks: it only has to link.
int main() { return 0; }
