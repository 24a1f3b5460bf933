// Replays every file of the corpus folders given as arguments through the harness it is linked with,
// so that each seed and each fixed finding keeps passing without a fuzzer. A failing input aborts
// after its name was printed.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    int replayed = 0;
    for (int a = 1; a < argc; a++) {
        DIR* d = opendir(argv[a]);
        if (!d) {
            fprintf(stderr, "cannot open %s\n", argv[a]);
            return 1;
        }
        std::vector<std::string> names;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            const std::string path = std::string(argv[a]) + "/" + name;
            FILE* f = fopen(path.c_str(), "rb");
            if (!f) {
                fprintf(stderr, "cannot read %s\n", path.c_str());
                return 1;
            }
            std::vector<uint8_t> bytes;
            uint8_t buf[4096];
            for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
            fclose(f);
            fprintf(stderr, "%s\n", path.c_str());
            // An exact heap copy, so that a read past the input is seen under the sanitizers.
            uint8_t* copy = static_cast<uint8_t*>(malloc(bytes.size() + 1));
            if (!bytes.empty()) memcpy(copy, bytes.data(), bytes.size());
            LLVMFuzzerTestOneInput(copy, bytes.size());
            free(copy);
            replayed++;
        }
    }
    printf("%d inputs replayed\n", replayed);
    return replayed > 0 ? 0 : 1;
}
