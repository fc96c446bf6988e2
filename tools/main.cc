// Entry of the peisim command line.
int main() { return 0; }
