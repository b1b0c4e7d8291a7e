#ifndef TUNCONFIGREQUEST_H
#define TUNCONFIGREQUEST_H

#include "tunip.h"
#include "tunroute.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

// A validated ConfigureTun request with its planned routes: exclusion host
// routes first, then the resource routes.
struct tunConfigRequest
{
    tunIP ip;
    unsigned short mtu = 0;
    unsigned short interfaceMetric = 0;
    unsigned short routeMetric = 0;
    bool overridePrimaryInterface = true;
    QList<tunRoute> routes;
    QList<QHostAddress> dnsServers;
    QString domainName;
    QStringList searchDomains;
};

#endif
