/*
 * Checks the encoding of three pairs against fixed text.
 */
#include <codegen/CodeGenerator.h>

#include <cstdio>

int main() {
    const std::string text = kestrel::CodeGenerator::EncodeCodes({{0, 74565}, {0, 703710}, {0, 66}});
    // Printed before comparing, so a mismatch shows the actual text.
    std::puts(text.c_str());
    return text == "eJwzMEABhkbGJqaJSckpqUCOiREAX_8GtQ==" ? 0 : 1;
}
