// A library of the parent project whose target name is one of varnel core's plain library names.
int PARENT_FUNCTION() { return 1; }
