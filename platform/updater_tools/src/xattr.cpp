// xattr: this platform marks no downloads with extended attributes, so
// clearing one (xattr -d -r NAME PATH) has nothing to do.
int main() { return 0; }
