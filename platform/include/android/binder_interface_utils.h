// Base classes of interface objects (namespace ndk).
//
// Every interface object (an implementation, a proxy, a default
// implementation) derives from SharedRefBase and lives under shared
// ownership:
//
//   std::shared_ptr<MyService> service = ndk::SharedRefBase::make<MyService>(args);
//   ndk::SpAIBinder binder = service->asBinder();   // one binder per object
//
// An implementation derives from BnCInterface<I> (through the interface's Bn
// class); a proxy from BpCInterface<I>.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

namespace ndk {

namespace impl {

// The object that SharedRefBase::make is constructing on this thread: its
// storage, and whether its SharedRefBase part was constructed already. Makes
// nest (a constructor may call make), each restoring the outer one.
struct SharedRefConstruction {
    uintptr_t begin;
    uintptr_t end;
    bool claimed;
};

// One per thread for the whole process: default visibility, so every shared
// library and program that includes this header shares it (make may be
// expanded in one and the constructor in another).
__attribute__((visibility("default"))) inline SharedRefConstruction*& currentSharedRefConstruction() {
    static thread_local SharedRefConstruction* current = nullptr;
    return current;
}

[[noreturn]] inline void sharedRefMisuse() {
    static const char kMessage[] =
            "ndk::SharedRefBase: an interface object was constructed outside "
            "ndk::SharedRefBase::make<T>() (on the stack, as a member, or with std::make_shared "
            "or placement new); its ownership would be taken twice. Make it with "
            "ndk::SharedRefBase::make<T>(...).\n";
    std::fputs(kMessage, stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace impl

// Shared-ownership base. Objects are made only through make<T>(), which
// allocates with malloc and returns the first std::shared_ptr; ref<T>() hands
// out further shared_ptrs sharing that ownership (the first call founds it).
// The last one runs the destructor and frees the memory with free.
//
// Any other way to make one is refused: plain `new` does not compile, and an
// object constructed anywhere else (on the stack, as a member, with
// std::make_shared) aborts the process in its constructor with a message on
// standard error, before it could be owned twice and freed twice.
class SharedRefBase {
  public:
    SharedRefBase() {
        impl::SharedRefConstruction* made = impl::currentSharedRefConstruction();
        const uintptr_t self = reinterpret_cast<uintptr_t>(this);
        if (made == nullptr || made->claimed || self < made->begin || self >= made->end) {
            impl::sharedRefMisuse();
        }
        made->claimed = true;
    }
    SharedRefBase(const SharedRefBase&) = delete;
    SharedRefBase& operator=(const SharedRefBase&) = delete;
    virtual ~SharedRefBase() = default;

    // A shared_ptr to this object. Thread-safe. The object must still be
    // alive.
    template <class T = SharedRefBase>
    std::shared_ptr<T> ref() {
        std::shared_ptr<SharedRefBase> self;
        std::call_once(mFlagThis, [&]() {
            self = std::shared_ptr<SharedRefBase>(this, [](SharedRefBase* p) { delete p; });
            mThis = self;
        });
        if (self == nullptr) self = mThis.lock();
        return std::static_pointer_cast<T>(std::move(self));
    }

    template <class T = SharedRefBase>
    std::shared_ptr<const T> ref() const {
        return const_cast<SharedRefBase*>(this)->ref<T>();
    }

    template <class T, class... Args>
    static std::shared_ptr<T> make(Args&&... args) {
        void* storage = operator new(sizeof(T));
        impl::SharedRefConstruction construction{reinterpret_cast<uintptr_t>(storage),
                                                 reinterpret_cast<uintptr_t>(storage) + sizeof(T),
                                                 false};
        impl::SharedRefConstruction*& current = impl::currentSharedRefConstruction();
        impl::SharedRefConstruction* const outer = current;
        current = &construction;
        T* t = ::new (storage) T(std::forward<Args>(args)...);
        current = outer;
        return t->template ref<T>();
    }

    static void operator delete(void* p) { std::free(p); }

  private:
    static void* operator new(size_t size) {
        void* p = std::malloc(size);
        if (p == nullptr) std::abort();  // no exceptions cross this API
        return p;
    }
    static void* operator new[](size_t) = delete;
    static void operator delete[](void*) = delete;

    std::once_flag mFlagThis;
    std::weak_ptr<SharedRefBase> mThis;
};

// Base of every interface.
class ICInterface : public SharedRefBase {
  public:
    ICInterface() = default;
    ~ICInterface() override = default;

    // The binder object that stands for this object (null when it has none).
    virtual SpAIBinder asBinder() = 0;
    // True when calls go to another process.
    virtual bool isRemote() = 0;
    // Both do nothing and return STATUS_OK unless overridden.
    virtual binder_status_t dump(int /*fd*/, const char** /*args*/, uint32_t /*numArgs*/) {
        return STATUS_OK;
    }
    virtual binder_status_t handleShellCommand(int /*in*/, int /*out*/, int /*err*/,
                                               const char** /*argv*/, uint32_t /*argc*/) {
        return STATUS_OK;
    }

    // Defines a class whose objects carry an ICInterfaceData as user data.
    static AIBinder_Class* defineClass(const char* interfaceDescriptor,
                                       AIBinder_Class_onTransact onTransact);

    // User data of every binder object made for an interface object: a strong
    // reference that keeps the implementation alive while the binder lives.
    class ICInterfaceData {
      public:
        std::shared_ptr<ICInterface> interface;

        // The class callbacks. onCreate's argument is the ICInterface that
        // the binder object is made for.
        static void* onCreate(void* args);
        static void onDestroy(void* userData);
        // STATUS_DEAD_OBJECT when the binder is null, has no user data or its
        // record holds no implementation; else the implementation's result.
        static binder_status_t onDump(AIBinder* binder, int fd, const char** args,
                                      uint32_t numArgs);
        static binder_status_t handleShellCommand(AIBinder* binder, int in, int out, int err,
                                                  const char** argv, uint32_t argc);

      private:
        static std::shared_ptr<ICInterface> getInterface(AIBinder* binder);
    };
};

// Base of an implementation of INTERFACE: one binder object per interface
// object while anyone holds it.
template <class INTERFACE>
class BnCInterface : public INTERFACE {
  public:
    BnCInterface() = default;
    ~BnCInterface() override = default;

    // The live binder object of this object, or a new one (from createBinder)
    // when none is alive. Thread-safe; while a strong reference to the binder
    // exists every call returns that same object.
    SpAIBinder asBinder() override final;
    bool isRemote() override final { return false; }

  protected:
    // Makes a new binder object for this object.
    virtual SpAIBinder createBinder() = 0;

  private:
    std::mutex mMutex;
    ScopedAIBinder_Weak mWeakBinder;
};

// Base of a proxy of INTERFACE: holds one strong reference to the binder.
template <class INTERFACE>
class BpCInterface : public INTERFACE {
  public:
    explicit BpCInterface(const SpAIBinder& binder) : mBinder(binder) {}
    ~BpCInterface() override = default;

    SpAIBinder asBinder() override final { return mBinder; }
    bool isRemote() override final { return AIBinder_isRemote(mBinder.get()); }
    // Forwarded to the remote object.
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        return AIBinder_dump(asBinder().get(), fd, args, numArgs);
    }

  private:
    const SpAIBinder mBinder;
};

// --- inline definitions -------------------------------------------------------------

inline AIBinder_Class* ICInterface::defineClass(const char* interfaceDescriptor,
                                                AIBinder_Class_onTransact onTransact) {
    AIBinder_Class* clazz = AIBinder_Class_define(interfaceDescriptor, ICInterfaceData::onCreate,
                                                  ICInterfaceData::onDestroy, onTransact);
    if (clazz == nullptr) return nullptr;
    AIBinder_Class_setOnDump(clazz, ICInterfaceData::onDump);
    AIBinder_Class_setHandleShellCommand(clazz, ICInterfaceData::handleShellCommand);
    return clazz;
}

inline void* ICInterface::ICInterfaceData::onCreate(void* args) {
    std::shared_ptr<ICInterface> interface = static_cast<ICInterface*>(args)->ref<ICInterface>();
    ICInterfaceData* data = new (std::nothrow) ICInterfaceData{std::move(interface)};
    return data;
}

inline void ICInterface::ICInterfaceData::onDestroy(void* userData) {
    delete static_cast<ICInterfaceData*>(userData);
}

inline std::shared_ptr<ICInterface> ICInterface::ICInterfaceData::getInterface(AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    void* userData = AIBinder_getUserData(binder);
    if (userData == nullptr) return nullptr;
    return static_cast<ICInterfaceData*>(userData)->interface;
}

inline binder_status_t ICInterface::ICInterfaceData::onDump(AIBinder* binder, int fd,
                                                            const char** args,
                                                            uint32_t numArgs) {
    std::shared_ptr<ICInterface> interface = getInterface(binder);
    if (interface == nullptr) return STATUS_DEAD_OBJECT;
    return interface->dump(fd, args, numArgs);
}

inline binder_status_t ICInterface::ICInterfaceData::handleShellCommand(AIBinder* binder, int in,
                                                                        int out, int err,
                                                                        const char** argv,
                                                                        uint32_t argc) {
    std::shared_ptr<ICInterface> interface = getInterface(binder);
    if (interface == nullptr) return STATUS_DEAD_OBJECT;
    return interface->handleShellCommand(in, out, err, argv, argc);
}

template <class INTERFACE>
SpAIBinder BnCInterface<INTERFACE>::asBinder() {
    std::lock_guard<std::mutex> lock(mMutex);
    SpAIBinder binder;
    if (mWeakBinder.get() != nullptr) binder = mWeakBinder.promote();
    if (binder.get() == nullptr) {
        binder = createBinder();
        mWeakBinder.set(binder.get() != nullptr ? AIBinder_Weak_new(binder.get()) : nullptr);
    }
    return binder;
}

}  // namespace ndk
