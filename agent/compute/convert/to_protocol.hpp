// ToProtocol: the conversion of one SDK object (or of the store) into the protocol message that
// describes it.
//
// A type takes part by specialising `ToProtocol<T>` with the message type it yields and a
// static `to_proto`:
//
//     template <> struct ToProtocol<hvx::sdk::ServerInfo> {
//         using Message = proto::Host;
//         static korb::Expected<proto::Host, Error> to_proto(const hvx::sdk::ServerInfo&);
//     };
//
// Callers write `compute::to_proto(obj)`. A conversion reads the object through its getters in
// a fixed order and changes nothing; the first failing getter ends it with `Error::from` of
// that getter's error, and everything read so far is dropped. Handles it obtains on its way
// (devices, string lists) are released before it returns, on every path. It logs nothing of
// its own; the getters log their SDK failures.
#pragma once

#include <concepts>

#include "agent/compute/convert/error.hpp"
#include "korb/expected.hpp"

namespace korb_agent::compute {

template <class T>
struct ToProtocol;

template <class T>
concept ConvertibleToProtocol = requires(const T& obj) {
    typename ToProtocol<T>::Message;
    {
        ToProtocol<T>::to_proto(obj)
        } -> std::same_as<korb::Expected<typename ToProtocol<T>::Message, Error>>;
};

// The protocol message that `T` converts into.
template <class T>
using ProtoOf = typename ToProtocol<T>::Message;

template <ConvertibleToProtocol T>
korb::Expected<ProtoOf<T>, Error> to_proto(const T& obj) {
    return ToProtocol<T>::to_proto(obj);
}

}  // namespace korb_agent::compute
