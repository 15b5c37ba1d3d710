vcl 4.1;
# A shared cache for many pelkd daemons on one key (docs/fleets.md): one upstream
# request per object lifetime for the whole fleet, and an honest age on every reply.
# Varnish sends Age in whole seconds; the header below carries the object's age
# with millisecond digits, which the daemons read with
#   PELK_FINE_AGE_HEADER=X-Pelk-Cache-Age
# Each daemon also needs PELK_CACHE_FETCH_ALLOWANCE_MS at least the longest time
# this cache takes to fetch from the upstream (the age counts from the reply's end).

# The upstream through the local TLS origin proxy (origin-proxy.conf).
backend upstream {
    .host = "127.0.0.1";
    .port = "6082";
    .connect_timeout = 5s;
    .first_byte_timeout = 10s;
}

sub vcl_recv {
    if (req.method != "GET" || req.url != "/time") {
        return (synth(404));
    }
    # One key's replies are kept apart from another's.
    return (hash);
}

sub vcl_hash {
    hash_data(req.url);
    hash_data(req.http.x-api-key);
    return (lookup);
}

sub vcl_backend_response {
    if (beresp.status == 200) {
        # Lifetime of a sample: with the daemons' 30 s poll interval, about two
        # upstream requests a minute for the whole fleet. It must stay below the
        # daemons' PELK_CONTRACT_LIVE_VALID_SEC (45 s): an older sample is refused.
        set beresp.ttl = 30s;
        # No stale sample is ever served: a grace period would hand out samples
        # older than the lifetime.
        set beresp.grace = 0s;
        set beresp.keep = 0s;
    } else {
        # Failures are not kept: each daemon sees the upstream's own status.
        set beresp.ttl = 0s;
        set beresp.uncacheable = true;
    }
    return (deliver);
}

sub vcl_deliver {
    # The object's age with millisecond digits ("12.345"), set on every reply.
    set resp.http.X-Pelk-Cache-Age = obj.age;
}
