module fanouttwin

go 1.19
