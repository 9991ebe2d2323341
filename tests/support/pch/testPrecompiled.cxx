// The program that builds the test programs' precompiled header
// (testPrecompiled.h); it has no tests of its own.
