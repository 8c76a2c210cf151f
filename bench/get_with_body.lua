-- wrk: GET requests that carry the JSON body of WRK_BODY.
wrk.method = "GET"
wrk.body = os.getenv("WRK_BODY")
wrk.headers["Content-Type"] = "application/json"
