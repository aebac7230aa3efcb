// A program outside the project, built only against the installed headers and
// libraries. It proves that the installed tree is complete and usable on its
// own: the public headers compile as users include them, and the libraries
// link and load. Exits 0 on success; prints the failing step otherwise.
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "outside program: %s failed\n", what);
        ++failures;
    }
}

bool allocateString(void* stringData, int32_t length, char** buffer) {
    if (length < 0) return false;
    auto* out = static_cast<std::string*>(stringData);
    out->assign(static_cast<size_t>(length), '\0');
    *buffer = out->data();
    return true;
}

}  // namespace

int main() {
    AParcel* parcel = AParcel_create();
    if (parcel == nullptr) {
        std::fprintf(stderr, "outside program: AParcel_create returned null\n");
        return 1;
    }

    const char kText[] = "hello from outside";
    check(AParcel_writeInt32(parcel, 42) == STATUS_OK, "AParcel_writeInt32");
    check(AParcel_writeString(parcel, kText, static_cast<int32_t>(std::strlen(kText))) ==
              STATUS_OK,
          "AParcel_writeString");
    check(AParcel_setDataPosition(parcel, 0) == STATUS_OK, "AParcel_setDataPosition");

    int32_t number = 0;
    std::string text;
    check(AParcel_readInt32(parcel, &number) == STATUS_OK && number == 42, "AParcel_readInt32");
    check(AParcel_readString(parcel, &text, allocateString) == STATUS_OK, "AParcel_readString");
    // The allocator received the length including the terminator.
    check(text.size() == sizeof(kText) && std::strcmp(text.c_str(), kText) == 0,
          "string round trip");
    AParcel_delete(parcel);

    AStatus* ok = AStatus_newOk();
    check(ok != nullptr && AStatus_isOk(ok), "AStatus_newOk");
    AStatus_delete(ok);

    AStatus* error = AStatus_fromServiceSpecificError(7);
    check(error != nullptr && !AStatus_isOk(error) &&
              AStatus_getExceptionCode(error) == EX_SERVICE_SPECIFIC &&
              AStatus_getServiceSpecificError(error) == 7,
          "AStatus_fromServiceSpecificError");
    AStatus_delete(error);

    if (failures != 0) return 1;
    std::printf("outside program: ok\n");
    return 0;
}
