// A kernel whose device image is compressed (built with -Xfatbin=-compress-all):
// its architecture is readable, its parameter table is not.

__device__ double g_compressed_sink;

__global__ void compressed_kernel(int a, short s, double d)
{
    g_compressed_sink = d * a + s;
}

const void* compressed_kernel_address()
{
    return reinterpret_cast<const void*>(&compressed_kernel);
}

void launch_compressed_kernel(int a, short s, double d)
{
    compressed_kernel<<<2, 32>>>(a, s, d);
}
