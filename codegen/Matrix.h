#pragma once
// The dense row-major uBLAS matrices of the code generator. uBLAS's storage calls the
// allocator's construct and destroy, which std::allocator no longer has in C++20; this
// allocator keeps them, and is otherwise std::allocator.
#include <boost/numeric/ublas/matrix.hpp>
#include <memory>
#include <new>
#include <utility>

namespace kestrel {

template <class T>
struct UblasAllocator : std::allocator<T> {
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    template <class U>
    struct rebind {
        using other = UblasAllocator<U>;
    };
    UblasAllocator() noexcept = default;
    template <class U>
    UblasAllocator(const UblasAllocator<U>&) noexcept {}
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
    template <class U>
    void destroy(U* place) {
        place->~U();
    }
};

template <class T>
using Matrix = boost::numeric::ublas::matrix<T, boost::numeric::ublas::row_major,
                                             boost::numeric::ublas::unbounded_array<T, UblasAllocator<T>>>;
using FloatMatrix = Matrix<float>;
using OnsetMatrix = Matrix<unsigned int>;

}  // namespace kestrel
