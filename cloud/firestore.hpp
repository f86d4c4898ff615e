// The Firestore client layer: include this one header.
#pragma once

#include "firebase/batch.hpp"
#include "firebase/client.hpp"
#include "firebase/credentials.hpp"
#include "firebase/field_path.hpp"
#include "firebase/listener.hpp"
#include "firebase/options.hpp"
#include "firebase/query.hpp"
#include "firebase/reference.hpp"
#include "firebase/snapshot.hpp"
#include "firebase/status.hpp"
#include "firebase/transaction.hpp"
#include "firebase/values.hpp"
#include "firebase/writes.hpp"
