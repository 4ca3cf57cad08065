// Arbitrary bytes as a value stream and as a query stream: loading must fail
// cleanly or give values that save and load back equal, never crash, leak or
// ask for unbounded memory.
#include <cstddef>
#include <cstdint>

#include "support/Blocks.h"
#include "support/MemoryStreams.h"
#include "support/Ref.h"
#include "support/ValueSamples.h"
#include "vlsQuery.h"
#include "vlsValue.h"

using support::ByteInputStream;
using support::ByteOutputStream;
using support::Ref;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        Ref<ByteInputStream> in(new ByteInputStream(data, size));
        for (int i = 0; i < 64; ++i) {
            vlsValue v{};
            if (FAILED(vlsLoadValue(in.get(), &v))) {
                vlsClearValue(&v);
                break;
            }
            Ref<ByteOutputStream> out(new ByteOutputStream);
            if (SUCCEEDED(vlsSaveValue(out.get(), &v))) {
                Ref<ByteInputStream> again(new ByteInputStream(out->bytes));
                vlsValue back{};
                // Equality as the values define it: a NaN and two null
                // strings never compare equal.
                const bool comparable = v.type <= vlsGuidArrayType && v.type != vlsF64Type &&
                                        !(v.type == vlsStringType && !v.str);
                if (SUCCEEDED(vlsLoadValue(again.get(), &back)) && comparable && !support::SameValue(v, back))
                    __builtin_trap();
                vlsClearValue(&back);
            }
            WCHAR* text = nullptr;
            vlsConvertValueToString(&v, &text);
            support::FreeBlock(text);
            vlsClearValue(&v);
        }
    }
    {
        Ref<ByteInputStream> in(new ByteInputStream(data, size));
        vlsQuery q{};
        if (SUCCEEDED(vlsMarshalQueryFromStream(in.get(), &q))) {
            WCHAR* text = nullptr;
            vlsConvertQueryToString(&q, &text);
            support::FreeBlock(text);
            vlsFreeQueryTerms(&q);
        }
    }
    return 0;
}
