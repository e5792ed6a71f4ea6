#pragma once

#include <boost/intrusive/list.hpp>

namespace web {

/// A place in one of the lists a thread keeps of its own connections (the task queue's line, the
/// quiet ring, the deadlines): `T` derives from ListNode and sits in a NodeList<T>. Joining and
/// leaving allocate nothing and take no search, and a node leaves its list when it is destroyed
/// (Boost.Intrusive's auto-unlink hook), as does every node of a list that is destroyed.
using ListNode = boost::intrusive::list_base_hook<
    boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
/// A list of ListNodes, in the order they joined. An auto-unlink node may leave without its list
/// knowing, so the list keeps no count.
template <class T>
using NodeList = boost::intrusive::list<T, boost::intrusive::constant_time_size<false>>;

}  // namespace web
