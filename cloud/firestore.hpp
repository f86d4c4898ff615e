// The Firestore client layer: include this one header.
#pragma once

#include "cloud/firestore/batch.hpp"
#include "cloud/firestore/client.hpp"
#include "cloud/firestore/credentials.hpp"
#include "cloud/firestore/field_path.hpp"
#include "cloud/firestore/listener.hpp"
#include "cloud/firestore/options.hpp"
#include "cloud/firestore/query.hpp"
#include "cloud/firestore/reference.hpp"
#include "cloud/firestore/snapshot.hpp"
#include "cloud/firestore/status.hpp"
#include "cloud/firestore/transaction.hpp"
#include "cloud/firestore/values.hpp"
#include "cloud/firestore/writes.hpp"
