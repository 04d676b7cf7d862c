// Writes the CUDA runtime's error names and texts as C++ initializers, one
// {code, name, text} per line, for the simulated runtime to answer
// cudaGetErrorName and cudaGetErrorString as the real one does. Linked with the
// real runtime; these two calls need no driver.

#include <cuda_runtime_api.h>

#include <cstdio>
#include <string>

namespace {

std::string quoted(const char* text)
{
    std::string out = "\"";
    for (const char* p = text; *p != '\0'; ++p)
    {
        if (*p == '"' || *p == '\\')
        {
            out += '\\';
        }
        out += *p;
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
        return 2;
    }
    FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr)
    {
        std::perror(argv[1]);
        return 1;
    }
    std::string const unknown = "unrecognized error code";
    for (int code = 0; code <= 10000; ++code)
    {
        auto const status = static_cast<cudaError_t>(code);
        if (unknown != cudaGetErrorName(status))
        {
            std::fprintf(out, "{%d, %s, %s},\n", code, quoted(cudaGetErrorName(status)).c_str(),
                         quoted(cudaGetErrorString(status)).c_str());
        }
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
