// compare_pictures expected.png actual.png [difference.png]
// Decodes both pictures and compares them pixel for pixel. Status 0 when every pixel is the
// same; 1 when they differ, with one line giving the differing pixel count, the largest channel
// difference and the first differing pixel (and, if a third path is given, a picture of the
// differences written there); 2 when a file cannot be read or the arguments are wrong.
#include <cstdio>

#include <lodepng.h>

#include "picture_compare.h"

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr,
                     "FATAL: usage: compare_pictures expected.png actual.png "
                     "[difference.png]\n");
        return 2;
    }
    picture pictures[2] = {};
    for (int i = 0; i < 2; i++) {
        const int error = picture_load(argv[1 + i], &pictures[i]);
        if (error != 0) {
            std::fprintf(stderr, "FATAL: Error #%d loading picture \"%s\": %s\n", error,
                         argv[1 + i], lodepng_error_text(error));
            return 2;
        }
    }
    const picture &expected = pictures[0];
    const picture &actual = pictures[1];
    if (expected.width != actual.width || expected.height != actual.height) {
        std::fprintf(stderr, "ERROR: \"%s\" is %ux%u, \"%s\" %ux%u\n", argv[1], expected.width,
                     expected.height, argv[2], actual.width, actual.height);
        return 1;
    }
    const picture_difference d = picture_compare(expected.pixels, actual.pixels);
    if (d.differing == 0) {
        std::fprintf(stderr, "INFO: \"%s\" and \"%s\": the same %ux%u pixels\n", argv[1], argv[2],
                     expected.width, expected.height);
        return 0;
    }
    std::fprintf(stderr, "ERROR: \"%s\" against \"%s\": %s\n", argv[2], argv[1],
                 picture_difference_report(d, expected.width, expected.pixels.size()).c_str());
    if (argc == 4) {
        const int error =
            picture_save(argv[3], picture_difference_image(expected.pixels, actual.pixels),
                         expected.width, expected.height);
        if (error != 0) {
            std::fprintf(stderr, "FATAL: Error #%d writing \"%s\"\n", error, argv[3]);
            return 2;
        }
        std::fprintf(stderr, "INFO: differing pixels shown in red in \"%s\"\n", argv[3]);
    }
    return 1;
}
